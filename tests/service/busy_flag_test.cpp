// The single-operation flag as the flagged commands see it.
#include <gtest/gtest.h>

#include <future>
#include <string>
#include <vector>

#include "kvx/service/busy_flag.hpp"
#include "service_harness.hpp"

namespace kvx::test {
namespace {

TEST(BusyFlag, RefusesAFlaggedCommandWhileAnotherRunsAndGetStatusStillAnswers) {
  ServiceHarness h;
  {
    // The test stands in for a running flagged operation.
    std::optional<service::BusyGuard> running = service::BusyGuard::take(h.state().busy);
    ASSERT_TRUE(running);

    service::Reply refused = h.call("set_install_dir", {{"path", "/g"}});
    ASSERT_FALSE(refused.ok());
    EXPECT_EQ(refused.error_text(), "Another operation is already running.");
    EXPECT_TRUE(h.state().busy.load()) << "the flag stays with the running operation";
    EXPECT_EQ(h.status_install_dir(), h.default_install_dir());
    EXPECT_FALSE(std::filesystem::exists(h.config_path()));
  }
  EXPECT_TRUE(h.call("set_install_dir", {{"path", "/g"}}).ok());
  EXPECT_FALSE(h.state().busy.load());
}

// Twelve calls start at once and which of them get the flag depends on timing. The test only
// requires at least one success, that each failure is the busy refusal, and that the flag ends
// free.
TEST(BusyFlag, SimultaneousFlaggedCommandsEitherRunOrAreRefusedAndFreeTheFlag) {
  ServiceHarness h;
  std::vector<std::future<service::Reply>> answers;
  for (int i = 0; i < 12; ++i) {
    answers.push_back(h.start("set_install_dir", {{"path", "/g" + std::to_string(i)}}));
  }
  int done = 0;
  for (auto& answer : answers) {
    service::Reply reply = ServiceHarness::wait(std::move(answer));
    if (reply.ok()) {
      ++done;
    } else {
      EXPECT_EQ(reply.error_text(), "Another operation is already running.");
    }
  }
  EXPECT_GE(done, 1);
  EXPECT_FALSE(h.state().busy.load());
  // Memory and file agree on the last saved folder.
  std::string in_use = h.status_install_dir();
  // The folder reported by get_status is compared with the settings file, so memory and file must
  // hold the value from the same call.
  EXPECT_EQ(read_file(h.config_path()), "{\n  \"install_dir\": \"" + in_use + "\"\n}");
}

TEST(BusyFlag, AFailingFlaggedCommandReleasesIt) {
  ServiceHarness h;
  // A plain file where the settings folder should be makes the save fail. Removing it lets the
  // next call succeed, which shows the failed call freed the flag.
  write_file(h.config_path().parent_path(), "not a folder");
  ASSERT_FALSE(h.call("set_install_dir", {{"path", "/g"}}).ok());
  std::filesystem::remove(h.config_path().parent_path());
  EXPECT_TRUE(h.call("set_install_dir", {{"path", "/g"}}).ok());
}

TEST(BusyFlag, GuardReleasesWhenACommandUnwinds) {
  std::atomic<bool> flag{false};
  try {
    auto guard = service::BusyGuard::take(flag);
    ASSERT_TRUE(guard);
    // A second take on a held flag yields an empty optional.
    EXPECT_FALSE(service::BusyGuard::take(flag));
    throw std::runtime_error("fatal inside the command");
  } catch (const std::runtime_error&) {
  }
  // The throw leaves the try block, and destroying the guard on the way out clears the flag.
  EXPECT_FALSE(flag.load());
}

}  // namespace
}  // namespace kvx::test
