// The updater plugin's settings as the self-update reads them.
#pragma once

#include <string>
#include <vector>

namespace kvx::shell {

struct UpdaterSettings {
  std::vector<std::string> endpoints;  // update-feed addresses
  std::string pubkey;                  // base64 of a minisign public-key file
  std::string current_version;         // the application's own version
};

}  // namespace kvx::shell
