/*
 * Reads and writes the settings file, whose only field is install_dir. read_config falls back to a
 * default Config on any read, parse or NUL problem, and folder_refusal rejects a folder that
 * config_file_text could write but read_config would then discard.
 */
#include "kvx/service/settings.hpp"

#include <string>

#include "kvx/error.hpp"
#include "kvx/fileio.hpp"
#include "kvx/json_reader.hpp"
#include "kvx/json_writer.hpp"
#include "kvx/transfer_limits.hpp"

// Tells json::read that Config is an object, not an array, with one optional field, install_dir.
template <>
struct kvx::json::Record<kvx::service::Config> {
  static constexpr std::string_view name = "Config";
  static constexpr FieldInfo fields[] = {
      optional_field<&kvx::service::Config::install_dir>("install_dir"),
  };
  static constexpr bool array_form = false;
};

namespace kvx::service {

namespace {

bool holds_nul(std::string_view text) {
  return text.find('\0') != std::string_view::npos;
}

}  // namespace

Config read_config(const std::filesystem::path& path) {
  Result<std::string> bytes = read_whole(path, kSettingsMaxBytes);
  // A missing, unreadable or oversized file gives the default Config, with no install folder.
  if (!bytes.ok()) return {};
  Result<Config> config = json::read<Config>(*bytes);
  if (!config.ok()) return {};
  if (config->install_dir && holds_nul(*config->install_dir)) return {};
  return std::move(config).value();
}

std::optional<std::string> folder_refusal(std::string_view install_dir) {
  if (holds_nul(install_dir)) {
    return "The folder path holds a NUL character, which no folder name can hold.";
  }
  // The writer passes bytes through as they are, and the reader refuses a file that is not UTF-8.
  if (!is_utf8(install_dir)) {
    return "The folder path is not valid UTF-8, so the settings file cannot keep it.";
  }
  // The written text itself is measured, so quotes and escapes count toward kSettingsMaxBytes and
  // not only the raw path length.
  if (config_file_text(Config{std::string(install_dir)}).size() > kSettingsMaxBytes) {
    return "The folder path is too long for the settings file, which holds at most " +
           std::to_string(kSettingsMaxBytes) + " bytes.";
  }
  return std::nullopt;
}

std::string config_file_text(const Config& config) {
  json::Writer w(json::Writer::Style::Pretty);
  w.begin_object().key("install_dir");
  if (config.install_dir) {
    w.string(*config.install_dir);
  } else {
    // An absent folder is written as null instead of leaving the key out.
    w.null();
  }
  return w.end_object().take();
}

}  // namespace kvx::service
