/*
 * Prepares the application before any page exists. It works out where the settings file lives and
 * the default install folder, reads the settings, registers the shared LauncherState and then
 * creates window "main" from the configuration.
 */
#include <memory>

#include "kvx/platform.hpp"
#include "kvx/service/launcher_state.hpp"
#include "kvx/service/settings.hpp"
#include "kvx/service/shell_entry.hpp"

namespace kvx::service {

Result<void, Failure> setup(shell::AppHandle& app) {
  std::filesystem::path config_dir = app.app_config_dir();
  // An empty folder would turn the settings path into a bare relative "launcher.json", so setup
  // stops instead.
  if (config_dir.empty()) return Failure{"the configuration folder cannot be resolved"};
  std::filesystem::path config_path = config_dir / kSettingsFileName;

  std::optional<std::filesystem::path> local_data = local_data_dir();
  if (!local_data) return Failure{"the local data folder cannot be found"};
  std::filesystem::path default_install_dir = *local_data / kProductFolderName;

  Config config = read_config(config_path);
  app.state().manage(std::make_shared<LauncherState>(
      std::move(config_path), std::move(default_install_dir), std::move(config)));

  for (const shell::WindowConfig& record : app.context().windows) {
    // The first record labelled "main" wins, and its creation result becomes setup's result.
    if (record.label == "main") return app.create_window(record, on_new_window);
  }
  return Failure{"the application configuration has no window labelled \"main\""};
}

}  // namespace kvx::service
