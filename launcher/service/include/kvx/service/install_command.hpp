// The install command: installs, updates or repairs the game against the release the last update
// check verified, reporting each step to the page as a "progress" event.
#pragma once

#include <memory>

#include "kvx/progress.hpp"
#include "kvx/service/event_sink.hpp"
#include "kvx/service/launcher_state.hpp"
#include "kvx/service/reply.hpp"

namespace kvx::service {

inline constexpr const char* kProgressEvent = "progress";
inline constexpr const char* kCheckFirstText = "Check for updates first.";

// The "progress" payload: {phase, done_bytes, total_bytes, files_done, files_total}, in this order.
boost::json::value progress_payload(const InstallProgress& progress);

// The callback handed to the install pipeline: emits every report at once, on the calling thread,
// and drops any failure to deliver it.
ProgressCallback emit_progress(std::shared_ptr<EventSink> events);

// `install`: plans the install folder in use again against the kept release (`repair` hashes every
// file again), runs the install pipeline and answers the installed version. Takes the
// single-operation flag; never changes the kept release.
Reply install(LauncherState& state, std::shared_ptr<EventSink> events, bool repair);

}  // namespace kvx::service
