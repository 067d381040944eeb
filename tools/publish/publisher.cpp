#include "publisher.hpp"

#include <openssl/evp.h>
#include <openssl/pem.h>
#include <zstd.h>

#include <algorithm>
#include <atomic>
#include <boost/json.hpp>
#include <ctime>
#include <memory>
#include <random>
#include <thread>
#include <vector>

#include "kvx/digest.hpp"
#include "kvx/fileio.hpp"
#include "kvx/format.hpp"
#include "kvx/platform.hpp"

namespace kvx::publish {
namespace {

namespace fs = std::filesystem;
namespace json = boost::json;

constexpr size_t kReadChunk = 1 << 20;
// Files above this size are compressed on several threads.
constexpr std::uint64_t kThreadedCompressionBytes = 8 << 20;

// A name beside `dest` for writing it before the rename, unique to this call, so that
// publishers sharing a tree never write the same temporary.
fs::path temporary_beside(const fs::path& dest) {
  static const std::string run = std::to_string(std::random_device{}());
  static std::atomic<unsigned> counter{0};
  return dest.parent_path() /
         ("." + dest.filename().string() + "." + run + "." + std::to_string(counter++) + ".tmp");
}

// Streams input into zstd frames written to a file, starting a new frame every `frame_bytes`.
class FrameCompressor {
 public:
  FrameCompressor(File& out, const PublishOptions& options, std::uint64_t input_size)
      : out_(out),
        frame_bytes_(options.frame_bytes),
        cctx_(ZSTD_createCCtx()),
        buffer_(ZSTD_CStreamOutSize()) {
    ZSTD_CCtx_setParameter(cctx_.get(), ZSTD_c_compressionLevel, options.zstd_level);
    ZSTD_CCtx_setParameter(cctx_.get(), ZSTD_c_checksumFlag, 1);  // as the zstd tool writes them
    if (input_size > kThreadedCompressionBytes) {
      const int threads = static_cast<int>(std::clamp(std::thread::hardware_concurrency(), 1u, 8u));
      ZSTD_CCtx_setParameter(cctx_.get(), ZSTD_c_nbWorkers, threads);
    }
  }

  Status add(const char* data, size_t size) {
    while (size > 0) {
      size_t take = size;
      if (frame_bytes_ > 0) take = std::min<std::uint64_t>(take, frame_bytes_ - in_frame_);
      KVX_TRY(feed(data, take, ZSTD_e_continue));
      in_frame_ += take;
      data += take;
      size -= take;
      if (frame_bytes_ > 0 && in_frame_ == frame_bytes_) KVX_TRY(end_frame());
    }
    return {};
  }

  // Ends the open frame; an empty input still gets one (empty) frame.
  Status finish() {
    if (in_frame_ > 0 || frames_ == 0) KVX_TRY(end_frame());
    return {};
  }

  std::uint64_t written() const { return written_; }

 private:
  Status end_frame() {
    KVX_TRY(feed(nullptr, 0, ZSTD_e_end));
    in_frame_ = 0;
    ++frames_;
    return {};
  }

  Status feed(const char* data, size_t size, ZSTD_EndDirective mode) {
    ZSTD_inBuffer in{data, size, 0};
    for (;;) {
      ZSTD_outBuffer out{buffer_.data(), buffer_.size(), 0};
      const size_t remaining = ZSTD_compressStream2(cctx_.get(), &out, &in, mode);
      if (ZSTD_isError(remaining))
        return CoreError::bad_data(std::string("zstd: ") + ZSTD_getErrorName(remaining));
      KVX_TRY(out_.write_all(buffer_.data(), out.pos));
      written_ += out.pos;
      const bool done = mode == ZSTD_e_continue ? in.pos == in.size : remaining == 0;
      if (done) return {};
    }
  }

  struct Free {
    void operator()(ZSTD_CCtx* c) const { ZSTD_freeCCtx(c); }
  };
  File& out_;
  std::uint64_t frame_bytes_;
  std::unique_ptr<ZSTD_CCtx, Free> cctx_;
  std::vector<char> buffer_;
  std::uint64_t in_frame_ = 0;
  std::uint64_t frames_ = 0;
  std::uint64_t written_ = 0;
};

Result<std::uint64_t> size_of(const fs::path& path) {
  auto meta = file_metadata(path);
  KVX_TRY(meta);
  return meta->size;
}

bool path_exists(const fs::path& path) {
  return file_metadata(path).ok();
}

// Moves `tmp` to `dest` unless `dest` already holds that blob (content-addressed, so equal).
Result<std::uint64_t> settle_blob(const fs::path& tmp, const fs::path& dest) {
  if (path_exists(dest)) {
    (void)remove_file(tmp);
  } else {
    KVX_TRY(create_dirs(dest.parent_path()));
    KVX_TRY(rename_replacing(tmp, dest));
  }
  return size_of(dest);
}

// Reads `file` once, hashing it and writing its blob (compressed unless Raw) to a temporary;
// then names the blob by the digest. The entry's path is left to the caller.
Result<FileEntry> store_blob(const fs::path& file, const PublishOptions& options) {
  auto input_size = size_of(file);
  KVX_TRY(input_size);
  auto in = File::open(file);
  KVX_TRY(in);

  const bool raw_only = options.encoding == BlobEncoding::Raw;
  // At the tree's top, as the blob's folder is known only from the digest.
  const fs::path tmp = temporary_beside(options.output / "blob");
  auto out = create_temporary(tmp);
  KVX_TRY(out);
  std::optional<FrameCompressor> zstd;
  if (!raw_only) zstd.emplace(*out, options, *input_size);

  kvx::Sha256 sha;
  FileEntry blob;
  std::vector<char> buffer(kReadChunk);
  for (;;) {
    auto n = in->read(buffer.data(), buffer.size());
    KVX_TRY(n);
    if (*n == 0) break;
    sha.update(buffer.data(), *n);
    blob.size += *n;
    if (zstd) {
      KVX_TRY(zstd->add(buffer.data(), *n));
    } else {
      KVX_TRY(out->write_all(buffer.data(), *n));
    }
  }
  if (zstd) KVX_TRY(zstd->finish());
  KVX_TRY(out->close());
  blob.sha256 = sha.finish_hex();

  const bool keep_zstd =
      zstd && (options.encoding == BlobEncoding::Zstd || zstd->written() < blob.size);
  if (!zstd || keep_zstd) {
    blob.enc = keep_zstd ? "zstd" : "raw";
    auto stored = settle_blob(tmp, options.output / blob_path(blob));
    KVX_TRY(stored);
    blob.stored_size = *stored;
    return blob;
  }

  // Compression did not pay: store the file as it is.
  (void)remove_file(tmp);
  blob.enc = "raw";
  const fs::path dest = options.output / blob_path(blob);
  if (!path_exists(dest)) KVX_TRY(copy_replacing(file, tmp));
  auto stored = settle_blob(tmp, dest);
  KVX_TRY(stored);
  blob.stored_size = *stored;
  return blob;
}

// replace_via_temp into a folder made when missing.
Status write_tree_file(const fs::path& path, std::string_view bytes) {
  KVX_TRY(create_dirs(path.parent_path()));
  return replace_via_temp(path, bytes);
}

struct ReleaseFile {
  std::string path;  // '/'-separated, relative to the input folder
  fs::path full;
};

Result<std::vector<ReleaseFile>> list_files(const fs::path& root) {
  std::vector<ReleaseFile> files;
  std::error_code ec;
  fs::recursive_directory_iterator it(root, fs::directory_options::follow_directory_symlink, ec);
  if (ec) return file_error(root, ec);
  for (; it != fs::recursive_directory_iterator(); it.increment(ec)) {
    if (ec) return file_error(it->path(), ec);
    if (!it->is_regular_file(ec)) continue;
    files.push_back({it->path().lexically_relative(root).generic_string(), it->path()});
  }
  if (ec) return file_error(root, ec);
  // Sorted, so that the manifest does not depend on directory order.
  std::sort(files.begin(), files.end(),
            [](const ReleaseFile& a, const ReleaseFile& b) { return a.path < b.path; });
  return files;
}

std::string utc_now() {
  std::time_t now = std::time(nullptr);
  std::tm tm{};
  gmtime_r(&now, &tm);
  char text[32];
  std::strftime(text, sizeof text, "%Y-%m-%dT%H:%M:%SZ", &tm);
  return text;
}

// The base64 Ed25519 signature of `message` under the PEM private key at `key_path`.
Result<std::string> sign(const fs::path& key_path, std::string_view message) {
  std::unique_ptr<BIO, decltype(&BIO_free)> bio(BIO_new_file(key_path.c_str(), "r"), BIO_free);
  if (!bio) return CoreError::file(display_path(key_path), "cannot open the private key");
  std::unique_ptr<EVP_PKEY, decltype(&EVP_PKEY_free)> key(
      PEM_read_bio_PrivateKey(bio.get(), nullptr, nullptr, nullptr), EVP_PKEY_free);
  if (!key || EVP_PKEY_get_base_id(key.get()) != EVP_PKEY_ED25519)
    return CoreError::bad_data("not a PEM Ed25519 private key: " + display_path(key_path));

  std::unique_ptr<EVP_MD_CTX, decltype(&EVP_MD_CTX_free)> ctx(EVP_MD_CTX_new(), EVP_MD_CTX_free);
  unsigned char signature[64];
  size_t length = sizeof signature;
  if (!ctx || EVP_DigestSignInit(ctx.get(), nullptr, nullptr, nullptr, key.get()) != 1 ||
      EVP_DigestSign(ctx.get(), signature, &length,
                     reinterpret_cast<const unsigned char*>(message.data()), message.size()) != 1)
    return CoreError::bad_data("signing failed");
  unsigned char text[4 * ((sizeof signature + 2) / 3) + 1];
  const int n = EVP_EncodeBlock(text, signature, static_cast<int>(length));
  return std::string(reinterpret_cast<char*>(text), static_cast<size_t>(n)) + "\n";
}

}  // namespace

Result<PublishedRelease> publish_release(const PublishOptions& options) {
  if (options.version.empty()) return CoreError::bad_data("a version is required");
  auto files = list_files(options.input);
  KVX_TRY(files);
  KVX_TRY(create_dirs(options.output));

  json::array entries;
  std::uint64_t total_size = 0;
  for (const ReleaseFile& file : *files) {
    auto blob = store_blob(file.full, options);
    KVX_TRY(blob);
    total_size += blob->size;
    entries.push_back(json::object{{"path", file.path},
                                   {"size", blob->size},
                                   {"sha256", blob->sha256},
                                   {"enc", blob->enc},
                                   {"stored_size", blob->stored_size}});
  }

  json::object launch;
  for (const auto& [platform, program] : options.launch) launch[platform] = program;
  const json::object manifest{
      {"format", 1},
      {"product", options.product},
      {"version", options.version},
      {"channel", options.channel},
      {"created_utc", options.created_utc.empty() ? utc_now() : options.created_utc},
      {"launch", std::move(launch)},
      {"total_size", total_size},
      {"files", std::move(entries)},
  };

  PublishedRelease release;
  release.manifest_path = manifest_path(options.version);
  release.manifest_bytes = json::serialize(manifest) + "\n";
  release.manifest_sha256 = sha256_hex(release.manifest_bytes);
  auto signature = sign(options.private_key, release.manifest_bytes);
  KVX_TRY(signature);
  release.signature = std::move(*signature);

  const json::object pointer{
      {"format", 1},
      {"channel", options.channel},
      {"version", options.version},
      {"manifest", release.manifest_path},
      {"manifest_sha256", release.manifest_sha256},
  };
  // Each through a temporary and a rename, so that readers see the old file or the new one whole.
  KVX_TRY(write_tree_file(options.output / release.manifest_path, release.manifest_bytes));
  KVX_TRY(
      write_tree_file(options.output / signature_path(release.manifest_path), release.signature));
  KVX_TRY(write_tree_file(options.output / channel_pointer_path(options.channel),
                          json::serialize(pointer) + "\n"));
  return release;
}

}  // namespace kvx::publish
