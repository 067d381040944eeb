// LauncherState: the service's one shared state, created by the setup hook and reached by every
// command from its own thread.
#pragma once

#include <atomic>
#include <filesystem>
#include <memory>
#include <optional>
#include <string>

#include "kvx/build_config.hpp"
#include "kvx/plan.hpp"
#include "kvx/result.hpp"
#include "kvx/service/locked.hpp"
#include "kvx/service/settings.hpp"

namespace kvx::service {

// The shell updater's handle of an available launcher update; defined with the self-update
// commands, which alone look inside it.
struct PendingLauncherUpdate;

struct LauncherState {
  // `release_key` is the built-in key; only tests name another one (their fixture key).
  LauncherState(std::filesystem::path config_path, std::filesystem::path default_install_dir,
                Config config, std::string release_key = kvx::build::kReleaseKey)
      : config_path(std::move(config_path)),
        default_install_dir(std::move(default_install_dir)),
        release_key(std::move(release_key)),
        config(std::move(config)) {}
  LauncherState(const LauncherState&) = delete;
  LauncherState& operator=(const LauncherState&) = delete;

  const std::filesystem::path config_path;
  const std::filesystem::path default_install_dir;
  // The release public key every ReleaseClient of this state carries.
  const std::string release_key;
  Locked<Config> config;
  // The release the last update check verified, for the install command.
  Locked<std::optional<VerifiedRelease>> release;
  Locked<std::shared_ptr<const PendingLauncherUpdate>> pending_update;
  // The single-operation flag; take it only through BusyGuard.
  std::atomic<bool> busy{false};
};

// A copy of the install folder in use: the chosen one, else the default.
std::filesystem::path effective_install_dir(LauncherState& state);

// Writes `config` to `config_path`, creating its folder first; the lock is held only while the
// text is made. Callers hold the single-operation flag. Fails with the operating-system error's
// text alone ("{} (os error {})").
Result<void, Failure> save_config(LauncherState& state);

}  // namespace kvx::service
