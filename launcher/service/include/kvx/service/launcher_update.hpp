// The launcher self-update commands: `check_launcher_update` keeps what the updater's feed offers
// in `pending_update`; `install_launcher_update` downloads it with "launcher-progress" events,
// installs it and restarts the launcher.
#pragma once

#include <memory>

#include "kvx/service/event_sink.hpp"
#include "kvx/service/launcher_state.hpp"
#include "kvx/service/launcher_updater.hpp"
#include "kvx/service/reply.hpp"

namespace kvx::service {

inline constexpr const char* kLauncherProgressEvent = "launcher-progress";
inline constexpr const char* kNoLauncherUpdateText = "No launcher update is waiting.";

// What the commands take from the running application.
class UpdaterHost {
 public:
  virtual ~UpdaterHost() = default;
  // The application's updater, built from its configuration.
  virtual Result<LauncherUpdater, Failure> updater() = 0;
  // Restarts the application; returns only if the restart has been handed elsewhere or failed
  // (then with its display text).
  virtual Result<void, Failure> restart() = 0;
};

// `LauncherUpdate` {version, notes} of a pending update.
boost::json::value launcher_update_json(const PendingLauncherUpdate& update);

// Answers `LauncherUpdate`, or null when the feed offers nothing newer; a failure leaves
// `pending_update` as it was. Does not take the single-operation flag.
Reply check_launcher_update(LauncherState& state, UpdaterHost& host);

// Takes the single-operation flag and installs the pending update from a copy of its handle.
// Answers only failures; after a successful install it asks for the restart and answers nothing
// (Reply::none()).
Reply install_launcher_update(LauncherState& state, UpdaterHost& host,
                              std::shared_ptr<EventSink> events);

}  // namespace kvx::service
