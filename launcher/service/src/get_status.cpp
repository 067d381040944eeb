/*
 * Answers get_status with the install folder in effect, the version from that folder's installed
 * manifest and the content base in use.
 */
#include "kvx/service/get_status.hpp"

#include <boost/json/object.hpp>

#include "kvx/error.hpp"
#include "kvx/service/content_base.hpp"
#include "kvx/state_folder.hpp"

namespace kvx::service {

Reply get_status(LauncherState& state) {
  const std::filesystem::path install_dir = effective_install_dir(state);
  std::optional<Manifest> installed = load_installed_manifest(install_dir);

  boost::json::object status;
  status["install_dir"] = display_path(install_dir);
  if (installed) {
    status["installed_version"] = installed->version;
  } else {
    // The key is always present, with null when no installed manifest can be loaded.
    status["installed_version"] = nullptr;
  }
  status["cdn"] = cdn_base();
  return Reply::value(std::move(status));
}

}  // namespace kvx::service
