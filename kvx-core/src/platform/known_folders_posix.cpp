// The per-user known folders on POSIX: the XDG base-directory variables, else below $HOME.
#include <cstdlib>

#include "kvx/platform.hpp"

namespace kvx {

namespace fs = std::filesystem;

namespace {

std::optional<fs::path> env_dir(const char* name) {
  const char* value = std::getenv(name);
  // Relative values are invalid under the XDG base-directory rules and are ignored.
  if (value == nullptr || value[0] != '/') return std::nullopt;
  return fs::path(value);
}

std::optional<fs::path> known_dir(const char* xdg_variable, const char* home_relative) {
  if (auto dir = env_dir(xdg_variable)) return dir;
  const char* home = std::getenv("HOME");
  if (home == nullptr || home[0] == '\0') return std::nullopt;
  return fs::path(home) / home_relative;
}

}  // namespace

std::optional<fs::path> local_data_dir() {
  return known_dir("XDG_DATA_HOME", ".local/share");
}

std::optional<fs::path> config_dir() {
  return known_dir("XDG_CONFIG_HOME", ".config");
}

}  // namespace kvx
