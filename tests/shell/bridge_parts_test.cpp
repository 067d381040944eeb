// The thread-facing parts of the bridge: the responder's one answer, the event queue's order and
// batching across threads, and the typed state registry.
#include <gtest/gtest.h>

#include <atomic>
#include <map>
#include <thread>
#include <vector>

#include <boost/json/parse.hpp>

#include "event_hub.hpp"
#include "kvx/shell/command.hpp"
#include "kvx/shell/state_registry.hpp"

namespace kvx::shell {
namespace {

// Eight copies of one Responder race to resolve it; the copies share a single answer, so exactly
// one value is delivered and the later reject() is dropped.
TEST(Responder, FirstAnswerWinsFromAnyThread) {
  std::atomic<int> delivered{0};
  boost::json::value answer;
  {
    Responder responder("cmd", [&](bool ok, boost::json::value v) {
      EXPECT_TRUE(ok);
      answer = std::move(v);
      ++delivered;
    });
    std::vector<std::thread> threads;
    for (int i = 0; i < 8; ++i) {
      // The responder is captured by value, so every thread holds its own copy of the shared
      // answer state.
      threads.emplace_back([responder, i] { responder.resolve(i); });
    }
    for (auto& t : threads) t.join();
    responder.reject("late");
    EXPECT_TRUE(responder.answered());
  }
  // This is checked after the scope so that destroying the last copy, which is already answered,
  // is seen not to deliver a second time.
  EXPECT_EQ(delivered, 1);
  EXPECT_TRUE(answer.is_int64());
}

TEST(Responder, UnansweredCallIsRejectedWhenDropped) {
  std::vector<std::pair<bool, boost::json::value>> answers;
  {
    // A temporary is destroyed at the end of the statement without an answer, so the callback gets
    // one rejection whose text names the command.
    Responder("install_launcher_update",
              [&](bool ok, boost::json::value v) { answers.emplace_back(ok, std::move(v)); });
  }
  ASSERT_EQ(answers.size(), 1u);
  EXPECT_FALSE(answers[0].first);
  EXPECT_EQ(answers[0].second, "command install_launcher_update ended without an answer");
}

// 4 threads emit 2000 events each (8000 in all) before the context runs. Draining the loop
// afterwards must deliver each thread's indexes in order, and the events must arrive in fewer than
// 800 batches.
TEST(EventHub, EventsFromManyThreadsArriveInOrderInFewBatches) {
  GMainContext* context = g_main_context_new();
  std::vector<std::vector<EventHub::Event>> batches;
  auto hub = std::make_shared<EventHub>(
      context, [&](std::vector<EventHub::Event> events) { batches.push_back(std::move(events)); });

  constexpr int kThreads = 4, kEach = 2000;
  std::vector<std::thread> threads;
  for (int t = 0; t < kThreads; ++t) {
    threads.emplace_back([&, t] {
      for (int i = 0; i < kEach; ++i) {
        // Only thread 0 gives a target ("main"), so each event's target shows which thread sent
        // it.
        hub->emit("progress", boost::json::array{t, i}, t == 0 ? "main" : "");
      }
    });
  }
  for (auto& t : threads) t.join();
  // Iterating without blocking until nothing is pending runs every flush that the emits scheduled.
  while (g_main_context_iteration(context, FALSE)) {
  }

  // A missing key starts at 0, the first index that each thread sends.
  std::map<int64_t, int64_t> next;  // thread -> next expected index
  size_t total = 0;
  for (const auto& batch : batches) {
    for (const auto& event : batch) {
      const boost::json::array item = boost::json::parse(event.json).as_array();
      ASSERT_EQ(item[0], "progress");
      const int64_t t = item[1].as_array()[0].as_int64();
      EXPECT_EQ(item[1].as_array()[1].as_int64(), next[t]++);
      EXPECT_EQ(event.target, t == 0 ? "main" : "");
      ++total;
    }
  }
  EXPECT_EQ(total, size_t{kThreads * kEach});
  EXPECT_LT(batches.size(), total / 10) << "events were not batched per main-loop turn";
  // The hub is released before the context it posted to is unreferenced.
  hub.reset();
  g_main_context_unref(context);
}

// The flush is queued on the context while the hub is alive, but the hub is dropped before the
// loop runs, so the callback is never called.
TEST(EventHub, HubGoneBeforeTheLoopTurnsDeliversNothing) {
  GMainContext* context = g_main_context_new();
  int flushed = 0;
  auto hub = std::make_shared<EventHub>(context, [&](auto) { ++flushed; });
  hub->emit("x", nullptr);
  hub.reset();
  while (g_main_context_iteration(context, FALSE)) {
  }
  EXPECT_EQ(flushed, 0);
  g_main_context_unref(context);
}

struct Settings {
  int value;
};

// manage() returns false for a second state of a type already held and keeps the first (value 1);
// a different type (int) is stored separately.
TEST(StateRegistry, KeepsTheFirstStateOfEachType) {
  StateRegistry registry;
  EXPECT_EQ(registry.get<Settings>(), nullptr);
  EXPECT_TRUE(registry.manage(std::make_shared<Settings>(Settings{1})));
  EXPECT_FALSE(registry.manage(std::make_shared<Settings>(Settings{2})));
  EXPECT_TRUE(registry.manage(std::make_shared<int>(7)));
  EXPECT_EQ(registry.get<Settings>()->value, 1);
  EXPECT_EQ(*registry.get<int>(), 7);
}

}  // namespace
}  // namespace kvx::shell
