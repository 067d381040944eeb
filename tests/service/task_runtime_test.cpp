// The task runtime: detached tasks that cannot starve one another.
#include <gtest/gtest.h>

#include <atomic>
#include <future>
#include <stdexcept>

#include "kvx/service/task_runtime.hpp"

namespace kvx::test {
namespace {

TEST(TaskRuntime, TasksThatWaitOnEachOtherAllFinish) {
  // Each task blocks until the next one has started: a fixed-size pool smaller than the chain
  // would deadlock here.
  constexpr int kTasks = 64;
  std::promise<void> started[kTasks];
  std::atomic<int> finished{0};
  {
    service::TaskRuntime runtime;
    for (int i = 0; i < kTasks; ++i) {
      ASSERT_TRUE(runtime.spawn([&, i] {
        started[i].set_value();
        if (i + 1 < kTasks) started[i + 1].get_future().wait();
        ++finished;
      }));
    }
  }  // the runtime waits for its tasks
  EXPECT_EQ(finished.load(), kTasks);
}

TEST(TaskRuntime, ATaskThatThrowsEndsAlone) {
  service::TaskRuntime runtime;
  ASSERT_TRUE(runtime.spawn([] { throw std::runtime_error("boom"); }));
  std::promise<int> later;
  ASSERT_TRUE(runtime.spawn([&] { later.set_value(7); }));
  EXPECT_EQ(later.get_future().get(), 7);
}

}  // namespace
}  // namespace kvx::test
