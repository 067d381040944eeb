#include "kvx/service/set_install_dir.hpp"

#include <boost/json/string.hpp>

#include "kvx/service/busy_flag.hpp"

namespace kvx::service {

std::string install_dir_for(std::string_view chosen) {
  std::string dir(chosen);
  if (!dir.empty() && dir.back() != '/') dir += '/';
  return dir + kProductFolderName;
}

Reply set_install_dir(LauncherState& state, std::string_view path) {
  std::optional<BusyGuard> busy = BusyGuard::take(state.busy);
  if (!busy) return Reply::error(kBusyText);

  std::string dir = install_dir_for(path);
  // Only a folder the file can carry: an ok answer means the choice survives a restart.
  if (std::optional<std::string> refused = folder_refusal(dir)) return Reply::error(*refused);
  // Memory first: a failed save still leaves the new folder in use for this process.
  state.config.with([&](Config& c) { c.install_dir = dir; });
  if (Result<void, Failure> saved = save_config(state); !saved) {
    return Reply::error(saved.error().message);
  }
  // Only once the file holds the new folder: the release verified for the old one is forgotten.
  state.release.set(std::nullopt);
  return Reply::value(boost::json::string(dir));
}

}  // namespace kvx::service
