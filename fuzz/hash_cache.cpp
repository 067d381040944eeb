// load_hash_cache on an arbitrary hashcache.json: an empty cache, or one that saves and loads
// back to the same entries; the reader of the writer's form agrees with the general reader.
#include <cstddef>
#include <cstdint>
#include <string_view>

#include "fuzz_support.hpp"
#include "install/hash_cache_text.hpp"
#include "kvx/state_folder.hpp"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  using namespace kvx::fuzz;
  static const std::filesystem::path dir = [] {
    std::filesystem::path install = scratch_dir() / "install";
    std::filesystem::create_directories(kvx::state_dir(install));
    return install;
  }();
  const std::string_view input(reinterpret_cast<const char*>(data), size);
  if (auto written = kvx::read_written_hash_cache(input)) {
    const auto general = kvx::read_hash_cache_json(input);
    require(general && general->entries == written->entries,
            "the writer's form reads as the general reader reads it");
  }
  write_input(kvx::state_dir(dir) / "hashcache.json", input);
  const int free_fd = lowest_free_fd();

  kvx::HashCache cache = kvx::load_hash_cache(dir);
  if (!cache.entries.empty()) {
    require(kvx::save_hash_cache(dir, cache).ok(), "saving a loaded cache");
    require(kvx::load_hash_cache(dir).entries == cache.entries, "a saved cache loads back equal");
  }
  require(lowest_free_fd() == free_fd, "no descriptor leaked");
  return 0;
}
