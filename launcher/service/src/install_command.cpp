/*
 * Runs the install command under the single-operation flag. It takes the release kept by
 * check_update, plans the install folder against it and installs it, sending each progress report
 * to the page as an event. The answer is the installed version as a JSON string.
 */
#include "kvx/service/install_command.hpp"

#include <boost/json/object.hpp>
#include <boost/json/string.hpp>

#include <optional>
#include <utility>

#include "kvx/install.hpp"
#include "kvx/service/busy_flag.hpp"
#include "kvx/service/content_base.hpp"

namespace kvx::service {

// Payload of one progress event; its keys follow InstallProgress's fields.
boost::json::value progress_payload(const InstallProgress& progress) {
  boost::json::object payload;  // keeps insertion order
  payload["phase"] = progress.phase;
  payload["done_bytes"] = progress.done_bytes;
  payload["total_bytes"] = progress.total_bytes;
  payload["files_done"] = progress.files_done;
  payload["files_total"] = progress.files_total;
  return payload;
}

ProgressCallback emit_progress(std::shared_ptr<EventSink> events) {
  return [events = std::move(events)](const InstallProgress& progress) {
    try {
      events->emit(kProgressEvent, progress_payload(progress));
    } catch (...) {
      // An event that cannot be delivered (the window is closing) must not stop the install.
    }
  };
}

Reply install(LauncherState& state, std::shared_ptr<EventSink> events, bool repair) {
  // Held until return, so any other command that takes the flag, such as a second install, is
  // refused with kBusyText.
  std::optional<BusyGuard> busy = BusyGuard::take(state.busy);
  if (!busy) return Reply::error(kBusyText);

  const ReleaseClient client = release_client(state);
  // Taken as a copy, so a later check that replaces or clears the kept release leaves this
  // install's release as it was.
  const std::optional<VerifiedRelease> release = state.release.copy();
  // With no kept release, install asks for a check first instead of fetching one itself.
  if (!release) return Reply::error(kCheckFirstText);

  // The command's own thread may block: the plan runs on it.
  Result<Plan> planned = verify_and_plan(client, *release, repair);
  if (!planned) return Reply::error(planned.error().message());

  Status installed = install_release(client, *release, *planned, emit_progress(std::move(events)));
  if (!installed) return Reply::error(installed.error().message());
  return Reply::value(boost::json::string(release->manifest.version));
}

}  // namespace kvx::service
