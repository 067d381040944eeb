// install_release from a content server into an empty folder.
//   bench_install make DIR FILES BYTES          writes FILES game files of BYTES bytes each into
//                                               DIR (compressible to about half, like game data)
//   bench_install run BASE MANIFEST INSTALL_DIR plans INSTALL_DIR against the manifest file and
//                                               installs it from BASE; prints the seconds and the
//                                               peak RSS in KiB
//   bench_install floor BLOB THREADS             what bounds installing the zstd blob BLOB from
//                                               below: prints the seconds of one-thread SHA-256
//                                               of its content, of decoding its frames on THREADS
//                                               threads (output dropped), and the CPU seconds of
//                                               that decoding
#include <sys/resource.h>
#include <zstd.h>

#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <string>
#include <thread>
#include <vector>

#include "kvx/digest.hpp"

#include "kvx/fileio.hpp"

#include "kvx/install.hpp"

namespace fs = std::filesystem;

namespace {

[[noreturn]] void die(const std::string& what) {
  std::fprintf(stderr, "bench_install: %s\n", what.c_str());
  std::exit(1);
}

void make(const fs::path& dir, std::size_t count, std::size_t bytes) {
  fs::create_directories(dir);
  std::uint64_t state = 0x9E3779B97F4A7C15u;
  std::string content(bytes, '\0');
  for (std::size_t i = 0; i < count; ++i) {
    // Four bits of entropy per byte: zstd stores it in about half its size.
    for (std::size_t k = 0; k < bytes; k += 8) {
      state ^= state << 13;
      state ^= state >> 7;
      state ^= state << 17;
      for (std::size_t b = 0; b < 8 && k + b < bytes; ++b)
        content[k + b] = static_cast<char>('A' + ((state >> (b * 4)) & 15));
    }
    const fs::path file =
        dir / ("d" + std::to_string(i / 100)) / ("f" + std::to_string(i) + ".pak");
    fs::create_directories(file.parent_path());
    if (auto written = kvx::write_whole(file, content); !written) die(written.error().message());
  }
}

void run(const std::string& base, const fs::path& manifest_file, const fs::path& install_dir) {
  auto bytes = kvx::read_whole(manifest_file);
  if (!bytes) die(bytes.error().message());
  kvx::VerifiedRelease release;
  auto manifest = kvx::parse_manifest(*bytes);
  if (!manifest) die(manifest.error().message());
  release.manifest = std::move(*manifest);
  release.manifest_bytes = std::move(*bytes);
  const kvx::ReleaseClient client{kvx::ContentSource::from_base(base), "", install_dir};

  const auto start = std::chrono::steady_clock::now();
  auto plan = kvx::verify_and_plan(client, release, false);
  if (!plan) die(plan.error().message());
  // When each phase ended, for the breakdown on standard error.
  std::chrono::steady_clock::time_point planned = std::chrono::steady_clock::now(), fetched, placed;
  const kvx::ProgressCallback count = [&](const kvx::InstallProgress& report) {
    if (report.phase == "download") fetched = std::chrono::steady_clock::now();
    if (report.phase == "install") placed = std::chrono::steady_clock::now();
  };
  if (auto done = kvx::install_release(client, release, *plan, count); !done)
    die(done.error().message());
  const auto end = std::chrono::steady_clock::now();
  const std::chrono::duration<double> took = end - start;
  auto seconds = [](auto d) { return std::chrono::duration<double>(d).count(); };
  std::fprintf(stderr, "plan %.3fs fetch %.3fs place %.3fs finish %.3fs\n",
               seconds(planned - start), seconds(fetched - planned), seconds(placed - fetched),
               seconds(end - placed));
  rusage usage{};
  getrusage(RUSAGE_SELF, &usage);
  std::printf("%.3f %ld\n", took.count(), usage.ru_maxrss);
}

double seconds_since(std::chrono::steady_clock::time_point start) {
  return std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
}

// Streams one zstd frame (or several) through a decoder into a reused buffer; `sink` sees each
// decoded piece.
template <typename Sink>
void decode_frames(std::string_view stored, ZSTD_DCtx* dctx, std::vector<char>& out, Sink&& sink) {
  ZSTD_inBuffer in{stored.data(), stored.size(), 0};
  while (in.pos < in.size) {
    ZSTD_outBuffer o{out.data(), out.size(), 0};
    const std::size_t rc = ZSTD_decompressStream(dctx, &o, &in);
    if (ZSTD_isError(rc)) die(ZSTD_getErrorName(rc));
    sink(out.data(), o.pos);
  }
}

void floor(const fs::path& blob, unsigned threads) {
  auto bytes = kvx::read_whole(blob, UINT64_MAX);
  if (!bytes) die(bytes.error().message());
  const std::string_view stored = *bytes;
  std::vector<std::string_view> frames;
  for (std::size_t at = 0; at < stored.size();) {
    const std::size_t n = ZSTD_findFrameCompressedSize(stored.data() + at, stored.size() - at);
    if (ZSTD_isError(n)) die(ZSTD_getErrorName(n));
    frames.push_back(stored.substr(at, n));
    at += n;
  }

  // SHA-256 of the decoded bytes on one thread: only the hashing is timed.
  double hashing = 0;
  {
    ZSTD_DCtx* dctx = ZSTD_createDCtx();
    std::vector<char> out(1 << 20);
    kvx::Sha256 sha;
    decode_frames(stored, dctx, out, [&](const char* data, std::size_t size) {
      const auto start = std::chrono::steady_clock::now();
      sha.update(data, size);
      hashing += seconds_since(start);
    });
    ZSTD_freeDCtx(dctx);
  }

  // The frames shared out among the threads, each decoding whole frames.
  std::atomic<std::size_t> next{0};
  std::atomic<std::int64_t> cpu_ns{0};
  const auto start = std::chrono::steady_clock::now();
  std::vector<std::thread> pool;
  for (unsigned t = 0; t < threads; ++t) {
    pool.emplace_back([&] {
      ZSTD_DCtx* dctx = ZSTD_createDCtx();
      std::vector<char> out(1 << 20);
      timespec a{}, b{};
      clock_gettime(CLOCK_THREAD_CPUTIME_ID, &a);
      for (std::size_t i; (i = next.fetch_add(1)) < frames.size();)
        decode_frames(frames[i], dctx, out, [](const char*, std::size_t) {});
      clock_gettime(CLOCK_THREAD_CPUTIME_ID, &b);
      cpu_ns += (b.tv_sec - a.tv_sec) * 1000000000LL + (b.tv_nsec - a.tv_nsec);
      ZSTD_freeDCtx(dctx);
    });
  }
  for (std::thread& t : pool) t.join();
  const double decoding = seconds_since(start);
  std::printf("%.4f %.4f %.4f\n", hashing, decoding, static_cast<double>(cpu_ns.load()) / 1e9);
}

}  // namespace

int main(int argc, char** argv) {
  const std::string mode = argc > 1 ? argv[1] : "";
  if (mode == "make" && argc == 5) {
    make(argv[2], std::strtoull(argv[3], nullptr, 10), std::strtoull(argv[4], nullptr, 10));
  } else if (mode == "run" && argc == 5) {
    run(argv[2], argv[3], argv[4]);
  } else if (mode == "floor" && argc == 4) {
    floor(argv[2], static_cast<unsigned>(std::strtoul(argv[3], nullptr, 10)));
  } else {
    die("usage: bench_install make DIR FILES BYTES | run BASE MANIFEST INSTALL_DIR | "
        "floor BLOB THREADS");
  }
  return 0;
}
