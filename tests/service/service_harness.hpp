// A LauncherState in a temporary folder behind a real Dispatcher, with a recording event sink.
#pragma once

#include <gtest/gtest.h>

#include <boost/json.hpp>

#include <cctype>
#include <chrono>
#include <future>
#include <memory>
#include <mutex>
#include <string>
#include <utility>
#include <vector>

#include "kvx/service/dispatcher.hpp"
#include "kvx/service/launcher_state.hpp"
#include "kvx/service/settings.hpp"
#include "support/temp_dir.hpp"

namespace kvx::test {

// The text of a JSON string ("<not a string>" otherwise), for comparisons.
inline std::string text(const boost::json::value& v) {
  return v.is_string() ? std::string(v.get_string()) : "<not a string: " + serialize(v) + ">";
}

class RecordingEvents : public service::EventSink {
 public:
  void emit(std::string_view event, const boost::json::value& payload) override {
    std::lock_guard lock(mu_);
    seen_.emplace_back(std::string(event), payload);
  }
  std::vector<std::pair<std::string, boost::json::value>> seen() {
    std::lock_guard lock(mu_);
    return seen_;
  }
  void clear() {
    std::lock_guard lock(mu_);
    seen_.clear();
  }

 private:
  std::mutex mu_;
  std::vector<std::pair<std::string, boost::json::value>> seen_;
};

class ServiceHarness {
 public:
  // The settings file is dir/config/launcher.json (its folder not created), the default install
  // folder dir/local/Dravencol Tesmavorin.
  // `updater_host` serves the launcher self-update commands.
  explicit ServiceHarness(std::shared_ptr<service::UpdaterHost> updater_host = nullptr)
      : config_path_(dir_ / "config/launcher.json"),
        events_(std::make_shared<RecordingEvents>()),
        dispatcher_([this] { return state_; }, events_, std::move(updater_host)) {
    restart();
  }

  // A new LauncherState from the settings file, as a start of the program makes it, holding the
  // fixture release key in place of the built-in one. Only while no call runs.
  void restart() {
    state_ = std::make_shared<service::LauncherState>(
        config_path_, dir_ / "local/Dravencol Tesmavorin", service::read_config(config_path_),
        test_release_key());
  }

  // The public half of tests/fixtures/release_test_key.pem.
  static std::string test_release_key() {
    std::string key = read_file(KVX_FIXTURES_DIR "/release_test_key.pub");
    while (!key.empty() && std::isspace(static_cast<unsigned char>(key.back()))) key.pop_back();
    return key;
  }

  // Starts a call; the future holds its answer.
  std::future<service::Reply> start(std::string_view command,
                                    boost::json::value args = boost::json::object()) {
    auto answer = std::make_shared<std::promise<service::Reply>>();
    std::future<service::Reply> result = answer->get_future();
    bool handled = dispatcher_.invoke(command, std::move(args), [answer](service::Reply reply) {
      answer->set_value(std::move(reply));
    });
    EXPECT_TRUE(handled) << command;
    return result;
  }

  // Calls and waits for the answer (a hang fails the test instead of stalling the suite).
  service::Reply call(std::string_view command, boost::json::value args = boost::json::object()) {
    return wait(start(command, std::move(args)));
  }

  static service::Reply wait(std::future<service::Reply> answer) {
    if (answer.wait_for(std::chrono::seconds(30)) != std::future_status::ready) {
      ADD_FAILURE() << "no answer";
      return service::Reply::error("no answer");
    }
    return answer.get();
  }

  // The answer of a successful call; a failure fails the test.
  boost::json::value value_of(std::string_view command,
                              boost::json::value args = boost::json::object()) {
    service::Reply reply = call(command, std::move(args));
    EXPECT_TRUE(reply.ok()) << command << ": " << reply.error_text();
    return reply.value();
  }

  std::string status_install_dir() {
    boost::json::value status = value_of("get_status");
    return text(status.at("install_dir"));
  }

  service::Dispatcher& dispatcher() { return dispatcher_; }
  service::LauncherState& state() { return *state_; }
  RecordingEvents& events() { return *events_; }
  const TempDir& dir() const { return dir_; }
  const std::filesystem::path& config_path() const { return config_path_; }
  std::string default_install_dir() const { return (dir_ / "local/Dravencol Tesmavorin").string(); }

 private:
  TempDir dir_;
  std::filesystem::path config_path_;
  std::shared_ptr<service::LauncherState> state_;
  std::shared_ptr<RecordingEvents> events_;
  service::Dispatcher dispatcher_;  // last: its tasks end before the state goes
};

}  // namespace kvx::test
