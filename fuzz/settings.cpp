// read_config on an arbitrary launcher.json: the defaults, or a folder that writes and reads back
// unchanged.
#include <cstddef>
#include <cstdint>
#include <string_view>

#include "fuzz_support.hpp"
#include "kvx/service/settings.hpp"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  using namespace kvx::fuzz;
  using kvx::service::Config;
  // Static: built once, so every input overwrites the same file.
  static const std::filesystem::path file = scratch_dir() / kvx::service::kSettingsFileName;
  write_input(file, std::string_view(reinterpret_cast<const char*>(data), size));
  // Taken after the write, so a descriptor the reads below leave open shows at the final check.
  const int free_fd = lowest_free_fd();

  Config config = kvx::service::read_config(file);
  // Only a config with an install folder is written back; rereading it must give that folder
  // again.
  if (config.install_dir) {
    write_input(file, kvx::service::config_file_text(config));
    require(kvx::service::read_config(file).install_dir == config.install_dir,
            "written settings read back equal");
  }
  require(lowest_free_fd() == free_fd, "no descriptor leaked");
  return 0;
}
