// The start-up probes against a content server that never answers a connection request: each
// gives up after the connect limit with libcurl's own text, not after a whole stall window.
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <chrono>
#include <future>
#include <string>

#include "kvx/transfer_limits.hpp"
#include "service_harness.hpp"
#include "support/scoped_env.hpp"
#include "support/unanswered_server.hpp"

namespace kvx::test {
namespace {

using namespace std::chrono_literals;
using Clock = std::chrono::steady_clock;

TEST(UnreachableServer, ReleaseHintAndCheckUpdateEndAfterTheConnectLimit) {
  UnansweredServer server;
  ScopedEnv cdn("KVX_CDN", server.base_url().c_str());
  ServiceHarness h;
  // The page calls the two one after the other; here they run side by side, each timed alone.
  struct Timed {
    std::future<service::Reply> answer;
    Clock::duration took{};
  };
  const Clock::time_point started = Clock::now();
  Timed hint{h.start("release_hint")};
  Timed check{h.start("check_update", {{"repair", false}})};
  const Clock::time_point bound = started + kReleaseConnectLimit + 5s;
  for (Timed* t : {&hint, &check}) {
    ASSERT_EQ(t->answer.wait_until(bound), std::future_status::ready)
        << "no answer within the connect limit and a margin";
    t->took = Clock::now() - started;
  }

  for (Timed* t : {&hint, &check}) {
    service::Reply reply = t->answer.get();
    ASSERT_FALSE(reply.ok());
    // The library's connect time-out, for the pointer both fetch first; never the stall text.
    EXPECT_THAT(reply.error_text(),
                ::testing::StartsWith("network or storage error: channels/stable.json: "));
    EXPECT_THAT(reply.error_text(), ::testing::ContainsRegex("Timeout was reached|timed out"));
    EXPECT_THAT(reply.error_text(), ::testing::Not(::testing::HasSubstr("too slow")));
    // The connect limit ended it, not an early refusal.
    EXPECT_GE(t->took, kReleaseConnectLimit - 1s);
  }
  EXPECT_FALSE(h.state().busy.load());
}

}  // namespace
}  // namespace kvx::test
