// load_hash_cache on a cache as the launcher writes it, and the general JSON reader on the same
// bytes.
//   bench_hash_cache_load DIR ENTRIES RUNS   saves a cache of ENTRIES entries below DIR, then
//                                            loads it RUNS times after one untimed load; prints
//                                            the median milliseconds of load_hash_cache and of
//                                            the general reader, and the file's size
#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <functional>
#include <string>
#include <vector>

#include "install/hash_cache_text.hpp"
#include "kvx/digest.hpp"
#include "kvx/fileio.hpp"
#include "kvx/state_folder.hpp"

namespace fs = std::filesystem;

namespace {

[[noreturn]] void die(const std::string& what) {
  std::fprintf(stderr, "bench_hash_cache_load: %s\n", what.c_str());
  std::exit(1);
}

// The cache is freed outside the timed part: a plan frees it after its answer.
double median_ms(int runs, const std::function<kvx::HashCache()>& load, std::size_t expected) {
  std::vector<double> ms;
  for (int run = 0; run <= runs; ++run) {
    const auto start = std::chrono::steady_clock::now();
    const kvx::HashCache cache = load();
    const std::chrono::duration<double, std::milli> took = std::chrono::steady_clock::now() - start;
    if (cache.entries.size() != expected) die("the cache did not load whole");
    if (run > 0) ms.push_back(took.count());  // the first run warms the process's memory
  }
  std::sort(ms.begin(), ms.end());
  return ms[ms.size() / 2];
}

}  // namespace

int main(int argc, char** argv) {
  if (argc != 4 || std::atoi(argv[3]) < 1) die("usage: DIR ENTRIES RUNS");
  const fs::path dir = argv[1];
  const std::size_t count = std::strtoul(argv[2], nullptr, 10);
  const int runs = std::atoi(argv[3]);

  // Paths and times as bench_verify_plan's install folder has them.
  kvx::HashCache cache;
  for (std::size_t i = 0; i < count; ++i) {
    const std::string path = "pack" + std::to_string(i / 100) + "/asset" + std::to_string(i);
    cache.entries[path] = {512, kvx::u128{1'765'000'000'000'000'000} + i * 977,
                           kvx::sha256_hex(path)};
  }
  if (auto saved = kvx::save_hash_cache(dir, cache); !saved) die(saved.error().message());
  auto bytes = kvx::read_whole(kvx::state_dir(dir) / "hashcache.json");
  if (!bytes) die(bytes.error().message());

  const double load = median_ms(
      runs, [&] { return kvx::load_hash_cache(dir); }, count);
  const double general = median_ms(
      runs, [&] { return kvx::read_hash_cache_json(*bytes).value_or(kvx::HashCache{}); }, count);
  std::printf("load_hash_cache %.2f ms, general reader %.2f ms (bytes in memory), %zu bytes\n",
              load, general, bytes->size());
}
