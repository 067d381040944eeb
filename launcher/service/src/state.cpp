#include "kvx/service/state.hpp"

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
  // Written through a temporary and a rename, so a failed write leaves the old file whole; a
  // settings file that is a link stays one (its target is written).
  Status written = replace_via_temp(state.config_path, text, LinkAtTarget::Follow);
  if (!written.ok()) return Failure{written.error().os_error()};
  return {};
}

}  // namespace kvx::service
