// Where the release commands read from: the content base and the per-command ReleaseClient.
#pragma once

#include <string>

#include "kvx/service/launcher_state.hpp"
#include "kvx/source.hpp"

namespace kvx::service {

// `KVX_CDN`, read anew on every call, unchanged when set and valid UTF-8; else the built-in base.
std::string cdn_base();

// The content source of `cdn_base`, the state's release key (the built-in one) and the install
// folder in use.
ReleaseClient release_client(LauncherState& state);

}  // namespace kvx::service
