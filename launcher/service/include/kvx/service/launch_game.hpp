// `launch_game`: starts the game installed in the install folder in use.
#pragma once

#include "kvx/service/launcher_state.hpp"
#include "kvx/service/reply.hpp"

namespace kvx::service {

// Starts the program that the installed manifest names for this platform, with the install folder
// as working directory, and answers null once the process exists. Needs no update check, no
// server and no verified release; takes no flag.
Reply launch_game(LauncherState& state);

}  // namespace kvx::service
