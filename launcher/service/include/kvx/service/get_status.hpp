// `get_status`: the install folder in use, the release installed there and the content base.
#pragma once

#include "kvx/service/launcher_state.hpp"
#include "kvx/service/reply.hpp"

namespace kvx::service {

// A compact `Status` object {install_dir, installed_version, cdn}; it never fails and changes
// nothing.
Reply get_status(LauncherState& state);

}  // namespace kvx::service
