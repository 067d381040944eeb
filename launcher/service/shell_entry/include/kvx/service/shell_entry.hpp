// The program's entry and its setup hook, on the desktop shell.
#pragma once

#include <functional>
#include <optional>
#include <string>

#include "kvx/shell/app.hpp"
#include "kvx/shell/context.hpp"

namespace kvx::service {

struct RunOptions {
  shell::AssetTable page_files;  // the page files carried inside the program
  bool automation = false;       // let WebKitWebDriver drive the window
  // For start-up tests only: changes the configuration before the application is built.
  std::function<void(shell::Context&)> adjust_context;
};

// Builds the shell application (plugins, setup hook, command dispatcher, the configuration made
// on its own 8 MiB thread) and runs it until window "main" closes; then the process ends. A fatal
// stop writes its message to standard error and exits with code 101.
[[noreturn]] void run(RunOptions options);

// Makes the configuration from the page files (config::make_context).
using ContextMaker = Result<shell::Context, Failure> (*)(shell::AssetTable);
// Runs `make` on a thread of its own with an 8 MiB stack and waits for it. A thread that cannot
// be created, or a failed `make`, is a fatal stop.
shell::Context build_context_on_own_thread(shell::AssetTable page_files, ContextMaker make);

// The setup hook: settings path and default install folder, the settings read, LauncherState
// registered, window "main" created with the new-window policy.
Result<void, Failure> setup(shell::AppHandle& app);

// The new-window policy of window "main": http and https addresses go to the system's browser
// (a failure is ignored); the shell denies every request.
void on_new_window(const shell::NewWindowRequest& request);

}  // namespace kvx::service
