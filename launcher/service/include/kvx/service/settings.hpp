// The launcher's settings: the record `Config` and its file `launcher.json`.
#pragma once

#include <filesystem>
#include <optional>
#include <string>

namespace kvx::service {

inline constexpr const char* kSettingsFileName = "launcher.json";
// Appended to the default install folder and to every folder the user chooses.
inline constexpr const char* kProductFolderName = "Dravencol Tesmavorin";

struct Config {
  // The folder the user chose, already ending in the product folder name; empty when none was.
  std::optional<std::string> install_dir;
};

// Reads the settings file. Any fault (missing, unreadable, invalid) gives the defaults, silently;
// the file is never changed here.
Config read_config(const std::filesystem::path& path);

// The file's exact text: three lines, two-space indentation, no final line break.
std::string config_file_text(const Config& config);

}  // namespace kvx::service
