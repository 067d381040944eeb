// The launcher's settings: the record `Config` and its file `launcher.json`.
#pragma once

#include <filesystem>
#include <optional>
#include <string>
#include <string_view>

namespace kvx::service {

inline constexpr const char* kSettingsFileName = "launcher.json";
// Appended to the default install folder and to every folder the user chooses.
inline constexpr const char* kProductFolderName = "Dravencol Tesmavorin";

struct Config {
  // The folder the user chose, already ending in the product folder name; empty when none was.
  std::optional<std::string> install_dir;
};

// Reads the settings file. Any fault (missing, unreadable, invalid, a folder holding NUL) gives
// the defaults, silently; the file is never changed here.
Config read_config(const std::filesystem::path& path);

// The error text for a folder that the settings file cannot carry, so that the next start would
// read the defaults instead: one holding NUL (it names no folder), one that is not UTF-8, or one
// whose file text passes the settings bound. Nothing when the file can carry it.
std::optional<std::string> folder_refusal(std::string_view install_dir);

// The file's exact text: three lines, two-space indentation, no final line break.
std::string config_file_text(const Config& config);

}  // namespace kvx::service
