// The task runtime of the commands: every task on a thread of its own, so a task that waits on
// blocking work (the network, the disk, a background job) can never starve another one.
#pragma once

#include <atomic>
#include <exception>
#include <functional>
#include <list>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <thread>
#include <type_traits>
#include <utility>

namespace kvx::service {

class TaskRuntime {
 public:
  TaskRuntime() = default;
  TaskRuntime(const TaskRuntime&) = delete;
  TaskRuntime& operator=(const TaskRuntime&) = delete;
  // Waits for the tasks still running.
  ~TaskRuntime();

  // Starts `task` detached from the caller: nobody waits for it or cancels it. An exception that
  // escapes it ends that task only.
  void spawn(std::function<void()> task);

 private:
  struct Worker {
    std::thread thread;
    std::shared_ptr<std::atomic<bool>> finished;
  };
  void reap_finished_locked();

  std::mutex mu_;
  std::list<Worker> workers_;
};

// The outcome of a background job: its value, or the description of the job's own failure.
template <class T>
struct JobOutcome {
  std::optional<T> value;
  std::string failure;
};

// Runs `job` on a blocking thread of its own and waits for it; an exception thrown by the job is
// turned into the failure description.
template <class F>
auto run_blocking(F&& job) -> JobOutcome<std::invoke_result_t<F&>> {
  JobOutcome<std::invoke_result_t<F&>> out;
  std::thread worker([&] {
    try {
      out.value.emplace(job());
    } catch (const std::exception& e) {
      out.failure = std::string("background task failed: ") + e.what();
    } catch (...) {
      out.failure = "background task failed";
    }
  });
  worker.join();
  return out;
}

}  // namespace kvx::service
