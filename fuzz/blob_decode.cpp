// BlobDecoder on unverified bytes with an arbitrary expected size, fed in pieces as a transfer
// hands them over. Input: one byte whose low bit selects "zstd" (else a raw copy), eight bytes of
// the size limit (little-endian), then the blob.
// The decoded file never passes the limit, a complete result matches the file, and nothing leaks.
#include <cstddef>
#include <cstdint>
#include <cstring>
#include <filesystem>
#include <string_view>

#include "fuzz_support.hpp"
#include "install/decode.hpp"
#include "kvx/digest.hpp"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  using namespace kvx::fuzz;
  namespace fs = std::filesystem;
  constexpr std::size_t kHeader = 9;
  if (size < kHeader) return 0;
  const bool zstd = (data[0] & 1) != 0;
  std::uint64_t max_size = 0;
  for (int i = 8; i >= 1; --i) max_size = (max_size << 8) | data[i];
  const std::string_view blob(reinterpret_cast<const char*>(data + kHeader), size - kHeader);

  static const fs::path decoded = scratch_dir() / "blob.decoded";
  const int free_fd = lowest_free_fd();

  auto result = [&]() -> kvx::Result<kvx::DecodedBlob> {
    auto out = kvx::File::create(decoded);
    require(out.ok(), "creating the output");
    kvx::BlobDecoder decoder(std::move(*out), zstd ? "zstd" : "raw", max_size, decoded);
    constexpr std::size_t kPiece = 128 * 1024;
    for (std::size_t at = 0; at < blob.size(); at += kPiece) {
      if (auto fed = decoder.feed(blob.substr(at, kPiece)); !fed) {
        if (decoder.oversize()) break;
        return std::move(fed).error();
      }
    }
    return decoder.finish();
  }();
  const std::uintmax_t written = fs::file_size(decoded);
  require(written <= max_size, "the decoded file stays within the limit");
  if (!result) {
    require(result.error().kind() == kvx::CoreError::Kind::BadData, "a decoding error is BadData");
    require(result.error().text().starts_with("corrupt download "), "corrupt download text");
  } else if (result->oversize) {
    require(result->size > max_size && result->sha256.empty(), "an oversize result");
    require(zstd || blob.size() > max_size, "a raw copy is oversize only when the blob is");
  } else {
    require(result->size == written, "the count is the file's size");
    const std::string content = read_back(decoded);
    require(result->sha256 == kvx::sha256_hex(content), "the digest is the file's");
    require(zstd || content == blob, "a raw copy is unchanged");
  }
  require(lowest_free_fd() == free_fd, "no descriptor leaked");
  return 0;
}
