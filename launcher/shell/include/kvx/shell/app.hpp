// The application: built once from a Context, run on the main thread until window "main" closes.
#pragma once

#include <filesystem>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "kvx/result.hpp"
#include "kvx/shell/command.hpp"
#include "kvx/shell/context.hpp"
#include "kvx/shell/page_events.hpp"
#include "kvx/shell/state_registry.hpp"
#include "kvx/shell/updater.hpp"
#include "kvx/shell/window.hpp"

namespace kvx::shell {

// The shell's plugins: each adds its page functions and serves its "plugin:<name>|..." commands.
enum class Plugin { Dialog, Opener, Updater };

class AppCore;

// What the setup hook and the commands get of the running application. Copyable.
class AppHandle {
 public:
  explicit AppHandle(std::shared_ptr<AppCore> core) : core_(std::move(core)) {}

  StateRegistry& state() const;
  const Context& context() const;
  PageEventSender events() const;

  // The per-application configuration folder: the platform's configuration folder (an absolute
  // $XDG_CONFIG_HOME, else ~/.config) joined with the identifier; empty when neither is known.
  // Not created here.
  std::filesystem::path app_config_dir() const;

  // The updater plugin's settings, or nothing when the plugin is not registered.
  std::optional<UpdaterSettings> updater() const;

  // Main thread only: creates a window with its web view from `record` and loads its page.
  // `on_new_window` sees every new-window request of its page (each one denied).
  Result<void, Failure> create_window(const WindowConfig& record,
                                      NewWindowHook on_new_window = {}) const;

  // From any thread: gives up the single-instance registration, so that a program started next
  // (the restart after an update) runs as the instance instead of handing over to this one.
  void release_instance() const;

  // From any thread: closes every window, which ends the main loop as closing window "main" does
  // (`App::run` then returns 0).
  void quit() const;

 private:
  std::shared_ptr<AppCore> core_;
};

// Returns an error to stop the program (it then exits with code 101).
using SetupHook = std::function<Result<void, Failure>(AppHandle&)>;

class App {
 public:
  ~App();
  App(const App&) = delete;
  App& operator=(const App&) = delete;

  AppHandle handle() const;

  // One instance per identifier on the session bus: when another instance runs, asks it to
  // present its window "main" and returns 0 at once. Otherwise (no session bus included) calls the
  // setup hook on this (the main) thread once the loop's context is ready and before any window
  // exists, creates the windows whose record says `create`, and runs the main loop until window
  // "main" closes. Returns the exit code: 0, or 101 after a failed setup (its message written to
  // standard error).
  int run();

 private:
  friend class Builder;
  explicit App(std::shared_ptr<AppCore> core);
  std::shared_ptr<AppCore> core_;
};

class Builder {
 public:
  Builder();
  ~Builder();

  Builder& plugin(Plugin plugin);  // in registration order
  Builder& setup(SetupHook hook);
  Builder& invoke_handler(CommandHandler handler);
  // Lets WebKitWebDriver drive the windows (automation allowed, views controlled by automation).
  Builder& automation(bool allowed);

  // Initialises GTK and the web context; fails when there is no display.
  Result<std::unique_ptr<App>, Failure> build(Context context);

 private:
  std::vector<Plugin> plugins_;
  SetupHook setup_;
  CommandHandler handler_;
  bool automation_ = false;
};

// True when argv holds the automation flag "--automation".
bool automation_requested(int argc, char** argv);

}  // namespace kvx::shell
