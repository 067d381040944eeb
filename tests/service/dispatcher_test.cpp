// Matching names, taking arguments and answering, through the dispatcher.
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <sys/resource.h>

#include <chrono>
#include <condition_variable>
#include <future>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "service_harness.hpp"
#include "support/case_name.hpp"
#include "unprivileged_child.hpp"

namespace kvx::test {
namespace {

TEST(Dispatcher, GetStatusTakesAnyArgumentObject) {
  ServiceHarness h;
  for (boost::json::value args : {boost::json::value(boost::json::object()),
                                  boost::json::parse(R"({"path":1,"repair":"x"})")}) {
    boost::json::value status = h.value_of("get_status", args);
    ASSERT_TRUE(status.is_object());
    EXPECT_EQ(text(status.at("install_dir")), h.default_install_dir());
  }
}

TEST(Dispatcher, LeavesUnknownNamesAndOtherCasesToTheShell) {
  ServiceHarness h;
  for (const char* name : {"Get_status", "GET_STATUS", "get_status ", "get_statu", "", "status",
                           "set_install_dirs", "plugin:opener|open_url"}) {
    bool answered = false;
    EXPECT_FALSE(h.dispatcher().invoke(name, boost::json::object(), [&](service::Reply) {
      answered = true;
    })) << name;
    EXPECT_FALSE(answered);
  }
}

struct BadArgCase {
  const char* name;
  const char* args;
  const char* reason;
};

class SetInstallDirBadArgs : public ::testing::TestWithParam<BadArgCase> {};

TEST_P(SetInstallDirBadArgs, FailsNamingKeyAndCommandAndChangesNothing) {
  ServiceHarness h;
  service::Reply reply = h.call("set_install_dir", boost::json::parse(GetParam().args));
  ASSERT_FALSE(reply.ok());
  EXPECT_EQ(reply.error_text(),
            std::string("invalid args `path` for command `set_install_dir`: ") + GetParam().reason);
  EXPECT_FALSE(h.state().busy.load());
  EXPECT_FALSE(std::filesystem::exists(h.config_path()));
  EXPECT_EQ(h.status_install_dir(), h.default_install_dir());
  // The flag is free: the next well-formed call goes through.
  EXPECT_TRUE(h.call("set_install_dir", {{"path", "/g"}}).ok());
}

INSTANTIATE_TEST_SUITE_P(
    Args, SetInstallDirBadArgs,
    ::testing::Values(BadArgCase{"missing", "{}", "missing required key `path`"},
                      BadArgCase{"other_key", R"({"Path":"/g"})", "missing required key `path`"},
                      BadArgCase{"number", R"({"path":7})", "value is not a string"},
                      BadArgCase{"null", R"({"path":null})", "value is not a string"}),
    CaseName());

TEST(Dispatcher, AnswersManyCallsAtOnceEachByItsOwnTask) {
  ServiceHarness h;
  std::vector<std::future<service::Reply>> answers;
  for (int i = 0; i < 16; ++i) answers.push_back(h.start("get_status"));
  for (auto& answer : answers) {
    service::Reply reply = ServiceHarness::wait(std::move(answer));
    ASSERT_TRUE(reply.ok()) << reply.error_text();
    EXPECT_EQ(text(reply.value().at("install_dir")), h.default_install_dir());
  }
}

// Under a limit on threads that the calls pass, every call is still answered: by its command
// where its task got a thread, else at once with the system's error. The tasks that run hold
// their threads until every call is made, so that the limit is reached.
TEST(Dispatcher, AnswersEveryCallWhenNoThreadCanBeMade) {
  constexpr int kCalls = 400;
  constexpr rlim_t kThreadLimit = 200;  // of the user's processes and threads together
  std::optional<std::string> outcome = in_unprivileged_child([&] {
    ServiceHarness h;
    const rlimit limit{kThreadLimit, kThreadLimit};
    if (::setrlimit(RLIMIT_NPROC, &limit) != 0) return std::string("no thread limit");
    std::mutex mu;
    std::condition_variable changed;
    bool all_made = false;
    int ok = 0;
    std::vector<std::string> errors;
    const std::thread::id caller = std::this_thread::get_id();
    int thrown = 0;
    for (int i = 0; i < kCalls; ++i) {
      try {
        h.dispatcher().invoke("get_status", boost::json::object(), [&](service::Reply reply) {
          std::unique_lock lock(mu);
          reply.ok() ? ++ok : (errors.push_back(reply.error_text()), 0);
          changed.notify_all();
          if (std::this_thread::get_id() != caller) changed.wait(lock, [&] { return all_made; });
        });
      } catch (...) {
        ++thrown;  // out of the handler: the call is never answered
      }
    }
    std::unique_lock lock(mu);
    all_made = true;
    changed.notify_all();
    changed.wait_for(lock, std::chrono::seconds(60),
                     [&] { return ok + static_cast<int>(errors.size()) == kCalls; });
    std::string seen = std::to_string(ok + errors.size()) + " answered, " +
                       std::to_string(errors.size()) + " refused, " + std::to_string(thrown) +
                       " thrown\n";
    for (const std::string& e : errors) {
      if (e != errors.front()) seen += e + "\n";
    }
    return seen + (errors.empty() ? "" : errors.front());
  });
  if (!outcome) GTEST_SKIP() << "cannot run as a user under a thread limit";
  // Each call answered once, some refused, and every refusal with the same text.
  EXPECT_THAT(*outcome,
              ::testing::MatchesRegex(
                  "400 answered, [1-9][0-9]* refused, 0 thrown\ncommand `get_status` could not be "
                  "started: Resource temporarily unavailable \\(os error 11\\)"));
}

TEST(Dispatcher, InvokeReturnsBeforeTheCommandRuns) {
  ServiceHarness h;
  // While the test holds the settings lock, set_install_dir cannot get past it; invoke, called
  // from another thread, must return all the same.
  std::future<service::Reply> answer;
  std::promise<void> invoked;
  std::future<void> returned = invoked.get_future();
  std::thread caller;
  h.state().config.with([&](service::Config&) {
    caller = std::thread([&] {
      answer = h.start("set_install_dir", {{"path", "/g"}});
      invoked.set_value();
    });
    if (returned.wait_for(std::chrono::seconds(10)) != std::future_status::ready) {
      ADD_FAILURE() << "invoke waited for the command";
      return;
    }
    EXPECT_EQ(answer.wait_for(std::chrono::seconds(0)), std::future_status::timeout)
        << "the command answered without the settings lock: this test shows nothing";
  });
  caller.join();  // the lock is free now, so even an invoke that waited has returned
  EXPECT_TRUE(ServiceHarness::wait(std::move(answer)).ok());
}

}  // namespace
}  // namespace kvx::test
