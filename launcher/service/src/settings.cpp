#include "kvx/service/settings.hpp"

#include "kvx/fileio.hpp"
#include "kvx/json_reader.hpp"
#include "kvx/json_writer.hpp"
#include "kvx/transfer_limits.hpp"

template <>
struct kvx::json::Record<kvx::service::Config> {
  static constexpr std::string_view name = "Config";
  static constexpr FieldInfo fields[] = {
      optional_field<&kvx::service::Config::install_dir>("install_dir"),
  };
  static constexpr bool array_form = false;
};

namespace kvx::service {

Config read_config(const std::filesystem::path& path) {
  Result<std::string> bytes = read_whole(path, kSettingsMaxBytes);
  if (!bytes.ok()) return {};
  Result<Config> config = json::read<Config>(*bytes);
  if (!config.ok()) return {};
  return std::move(config).value();
}

std::string config_file_text(const Config& config) {
  json::Writer w(json::Writer::Style::Pretty);
  w.begin_object().key("install_dir");
  if (config.install_dir) {
    w.string(*config.install_dir);
  } else {
    w.null();
  }
  return w.end_object().take();
}

}  // namespace kvx::service
