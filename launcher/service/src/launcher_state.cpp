#include "kvx/service/launcher_state.hpp"

#include "kvx/fileio.hpp"
#include "kvx/platform.hpp"

namespace kvx::service {

std::filesystem::path effective_install_dir(LauncherState& state) {
  return state.config.with([&](const Config& c) {
    return c.install_dir ? std::filesystem::path(*c.install_dir) : state.default_install_dir;
  });
}

Result<void, Failure> save_config(LauncherState& state) {
  // The text is taken under the lock and written without it: the saves of one state are kept
  // apart by the single-operation flag that their commands hold.
  const std::string text = state.config.with(config_file_text);
  if (state.config_path.has_parent_path()) {
    Status made = create_dirs(state.config_path.parent_path());
    if (!made.ok()) return Failure{made.error().os_error()};
  }
  // The file's own permission decides, as for an in-place write: a read-only settings file keeps
  // the player's choice, one in a read-only folder is still written. Where the folder allows it,
  // through a temporary and a rename, so a failed write leaves the old file whole; a settings file
  // that is a link stays one (its target is written), and one that is a device is written through.
  Status written = replace_as_file_permits(state.config_path, text);
  if (!written.ok()) return Failure{written.error().os_error()};
  return {};
}

}  // namespace kvx::service
