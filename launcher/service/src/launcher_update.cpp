/*
 * Checks for and installs launcher updates through the updater that the host supplies.
 * check_launcher_update stores what it finds as the pending update, or clears it when nothing is
 * found. install_launcher_update then downloads and installs that pending update, sends download
 * progress as events and asks the host to restart, answering nothing once the restart succeeds.
 */
#include "kvx/service/launcher_update.hpp"

#include <cstdint>
#include <utility>

#include "kvx/service/busy_flag.hpp"

namespace kvx::service {

boost::json::value launcher_update_json(const PendingLauncherUpdate& update) {
  boost::json::object o;
  o["version"] = update.version;
  // The key is always present, holding null when the update carries no notes.
  o["notes"] = update.notes ? boost::json::value(*update.notes) : boost::json::value(nullptr);
  return o;
}

Reply check_launcher_update(LauncherState& state, UpdaterHost& host) {
  Result<LauncherUpdater, Failure> updater = host.updater();
  if (!updater.ok()) return Reply::error(updater.error().message);
  Result<std::optional<PendingLauncherUpdate>, Failure> found = updater.value().check();
  if (!found.ok()) return Reply::error(found.error().message);
  std::shared_ptr<const PendingLauncherUpdate> handle;
  if (found.value()) handle = std::make_shared<const PendingLauncherUpdate>(*found.value());
  // Set even when nothing was found, so an older pending update is cleared.
  state.pending_update.set(handle);
  return Reply::value(handle ? launcher_update_json(*handle) : boost::json::value(nullptr));
}

Reply install_launcher_update(LauncherState& state, UpdaterHost& host,
                              std::shared_ptr<EventSink> events) {
  std::optional<BusyGuard> busy = BusyGuard::take(state.busy);
  if (!busy) return Reply::error(kBusyText);
  std::shared_ptr<const PendingLauncherUpdate> pending = state.pending_update.copy();
  // Without a pending update from an earlier check, nothing is downloaded.
  if (!pending) return Reply::error(kNoLauncherUpdateText);
  const PendingLauncherUpdate update = *pending;  // the install's own copy
  pending.reset();

  Result<LauncherUpdater, Failure> updater = host.updater();
  if (!updater.ok()) return Reply::error(updater.error().message);
  // A running byte total. For example, chunks of 100 and 50 report done 100 and then 150, with
  // total null when the size is unknown.
  std::uint64_t done = 0;
  Result<std::filesystem::path, Failure> package =
      updater.value().download(update, [&](std::size_t length, std::optional<std::uint64_t> total) {
        done += length;
        boost::json::object progress;
        progress["done"] = done;
        progress["total"] = total ? boost::json::value(*total) : boost::json::value(nullptr);
        // Without a sink, bytes are still counted but no event is sent.
        if (events) events->emit(kLauncherProgressEvent, progress);
      });
  if (!package.ok()) return Reply::error(package.error().message);
  Result<void, Failure> installed = updater.value().install(package.value());
  if (!installed.ok()) return Reply::error(installed.error().message);
  // The restart comes only after a successful install, so a failed install keeps the running
  // program.
  if (Result<void, Failure> restarted = host.restart(); !restarted) {
    return Reply::error(restarted.error().message);
  }
  // The process is ending, so no answer is sent.
  return Reply::none();
}

}  // namespace kvx::service
