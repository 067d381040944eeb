// The application's side of the self-update commands in tests.
#pragma once

#include <mutex>
#include <optional>
#include <string>
#include <utility>

#include "kvx/service/launcher_update.hpp"

namespace kvx::test {

// The application's side: the updater on the test feed, replacing a copy of a program file; a
// restart is only recorded.
class TestUpdaterHost : public service::UpdaterHost {
 public:
  explicit TestUpdaterHost(service::UpdaterConfig config) : config_(std::move(config)) {}

  Result<service::LauncherUpdater, Failure> updater() override {
    std::lock_guard lock(mu_);
    return service::LauncherUpdater::create(config_);
  }
  Result<void, Failure> restart() override {
    std::lock_guard lock(mu_);
    ++restarts_;
    return {};
  }

  void set_pubkey(std::string pubkey) {
    std::lock_guard lock(mu_);
    config_.pubkey = std::move(pubkey);
  }
  int restarts() {
    std::lock_guard lock(mu_);
    return restarts_;
  }

 private:
  std::mutex mu_;
  service::UpdaterConfig config_;
  int restarts_ = 0;
};

}  // namespace kvx::test
