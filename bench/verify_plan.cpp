// verify_and_plan on a generated install folder.
//   bench_verify_plan make DIR FILES BYTES   writes DIR/game (FILES files of BYTES bytes in folders
//                                            of 100), DIR/manifest.json and the installed copy
//   bench_verify_plan plan DIR RUNS [fresh]  plans DIR/game against DIR/manifest.json RUNS times
//                                            after one untimed run; prints the median seconds and
//                                            the peak RSS in KiB ("-" for the time when RUNS is 0)
#include <sys/resource.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>
#include <vector>

#include "kvx/digest.hpp"
#include "kvx/fileio.hpp"
#include "kvx/format.hpp"
#include "kvx/json_writer.hpp"
#include "kvx/plan.hpp"
#include "kvx/state_folder.hpp"

namespace fs = std::filesystem;

namespace {

// Used for every failure, so no partial result reaches standard output; exits with status 1.
[[noreturn]] void die(const std::string& what) {
  std::fprintf(stderr, "bench_verify_plan: %s\n", what.c_str());
  std::exit(1);
}

// Turns a failed kvx::Status into die with its message.
void check(const kvx::Status& status) {
  if (!status) die(status.error().message());
}

// Writes one compact object per entry in the given order; total_size is written as 0, not the sum
// of the sizes.
std::string manifest_json(const std::vector<kvx::FileEntry>& files) {
  kvx::json::Writer w;
  w.begin_object().key("format").number(uint32_t{1}).key("product").string("bench");
  w.key("version").string("1.0.0").key("channel").string("stable");
  w.key("created_utc").string("2026-12-01T00:00:00Z").key("total_size").number(uint64_t{0});
  w.key("files").begin_array();
  for (const kvx::FileEntry& f : files) {
    w.begin_object().key("path").string(f.path).key("size").number(f.size);
    w.key("sha256").string(f.sha256).key("enc").string(f.enc);
    w.key("stored_size").number(f.stored_size).end_object();
  }
  w.end_array().end_object();
  return w.take();
}

// Writes the files under DIR/game and the same manifest both as DIR/manifest.json and as
// installed.json in the state folder, so a later plan finds the folder already matching.
void make(const fs::path& dir, std::size_t count, std::size_t bytes) {
  const fs::path game = dir / "game";
  uint64_t state = 0x9E3779B97F4A7C15u;
  std::string content(bytes, '\0');
  std::vector<kvx::FileEntry> files;
  for (std::size_t i = 0; i < count; ++i) {
    // xorshift: incompressible, distinct content without a dependency
    for (std::size_t k = 0; k + 8 <= bytes; k += 8) {
      state ^= state << 13;
      state ^= state >> 7;
      state ^= state << 17;
      std::memcpy(content.data() + k, &state, 8);
    }
    // 100 files per pack folder: file 250 becomes pack2/asset250.
    const std::string path = "pack" + std::to_string(i / 100) + "/asset" + std::to_string(i);
    check(kvx::create_dirs(kvx::join_manifest_path(game, path).parent_path()));
    check(kvx::write_whole(kvx::join_manifest_path(game, path), content));
    // Digest of the exact bytes just written; enc "raw" with stored size equal to size.
    files.push_back({path, bytes, kvx::sha256_hex(content), "raw", bytes});
  }
  const std::string manifest = manifest_json(files);
  check(kvx::write_whole(dir / "manifest.json", manifest));
  check(kvx::create_dirs(kvx::state_dir(game)));
  check(kvx::write_whole(kvx::state_dir(game) / "installed.json", manifest));
}

void plan(const fs::path& dir, int runs, bool fresh) {
  auto bytes = kvx::read_whole(dir / "manifest.json");
  if (!bytes) die(bytes.error().message());
  auto manifest = kvx::parse_manifest(*bytes);
  if (!manifest) die(manifest.error().message());
  const kvx::ReleaseClient client{kvx::ContentSource::from_base(""), "", dir / "game"};
  kvx::VerifiedRelease release;
  release.manifest = std::move(*manifest);
  release.manifest_bytes = std::move(*bytes);

  std::vector<double> seconds;
  // RUNS + 1 iterations: run 0 is an untimed warm-up, so RUNS 0 still plans once and collects no
  // samples.
  for (int run = 0; run <= runs; ++run) {
    const auto start = std::chrono::steady_clock::now();
    auto result = kvx::verify_and_plan(client, release, fresh);
    const std::chrono::duration<double> took = std::chrono::steady_clock::now() - start;
    if (!result) die(result.error().message());
    // A nonempty needed list means the folder failed to verify, and its timing would measure a
    // different workload.
    if (!result->needed.empty()) die("the generated folder does not match its manifest");
    if (run > 0) seconds.push_back(took.count());  // the first run warms the process's memory
  }
  // ru_maxrss is the peak of the whole process, covering the manifest load and every run.
  rusage usage;
  getrusage(RUSAGE_SELF, &usage);
  // With no samples a dash stands in for the time while the peak memory is still reported.
  if (seconds.empty()) {
    std::printf("- %ld\n", usage.ru_maxrss);
    return;
  }
  std::sort(seconds.begin(), seconds.end());
  std::printf("%.4f %ld\n", seconds[seconds.size() / 2], usage.ru_maxrss);
}

}  // namespace

int main(int argc, char** argv) {
  const std::vector<std::string> args(argv + 1, argv + argc);
  if (args.size() == 4 && args[0] == "make") {
    make(args[1], std::stoul(args[2]), std::stoul(args[3]));
  } else if ((args.size() == 3 || args.size() == 4) && args[0] == "plan" &&
             std::stoi(args[2]) >= 0) {
    // A fourth argument other than "fresh" is accepted and plans as not fresh.
    plan(args[1], std::stoi(args[2]), args.size() == 4 && args[3] == "fresh");
  } else {
    die("usage: make DIR FILES BYTES | plan DIR RUNS [fresh]");
  }
}
