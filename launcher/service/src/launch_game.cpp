/*
 * Starts the installed game. It reads the installed manifest from the install folder in effect,
 * picks this platform's launch entry and starts it detached. When nothing is installed, or no
 * entry fits, the answer is a bad-data error text.
 */
#include "kvx/service/launch_game.hpp"

#include <optional>
#include <string>

#include "kvx/format.hpp"
#include "kvx/platform.hpp"
#include "kvx/service/content_base.hpp"
#include "kvx/state_folder.hpp"

namespace kvx::service {

Reply launch_game(LauncherState& state) {
  const std::filesystem::path install_dir = effective_install_dir(state);
  std::optional<Manifest> installed = load_installed_manifest(install_dir);
  if (!installed) return Reply::error(CoreError::bad_data("the game is not installed").message());
  std::optional<std::string> entry = launch_entry(*installed);
  if (!entry) {
    return Reply::error(
        CoreError::bad_data("this release has no launcher entry for this platform").message());
  }
  // Started from inside the folder by the entry's own path: a folder that installs also launches.
  Status started = start_detached_process(install_dir, join_manifest_path({}, *entry));
  if (!started) return Reply::error(started.error().message());
  // Answers null as soon as the process starts; the game is never waited for.
  return Reply::value(nullptr);
}

}  // namespace kvx::service
