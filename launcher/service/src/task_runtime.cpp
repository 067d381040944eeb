#include "kvx/service/task_runtime.hpp"

#include <atomic>
#include <cstdio>
#include <system_error>

#include "kvx/platform.hpp"

namespace kvx::service {

TaskRuntime::~TaskRuntime() {
  std::list<Worker> workers;
  {
    std::lock_guard lock(mu_);
    workers.swap(workers_);
  }
  for (Worker& w : workers) w.thread.join();
}

Result<void, Failure> TaskRuntime::spawn(std::function<void()> task) {
  auto finished = std::make_shared<std::atomic<bool>>(false);
  std::lock_guard lock(mu_);
  reap_finished_locked();
  // The worker's place first, so that a thread once started is always joined.
  Worker& worker = workers_.emplace_back(Worker{std::thread(), finished});
  try {
    worker.thread = std::thread([task = std::move(task), finished] {
      try {
        task();
      } catch (const std::exception& e) {
        std::fprintf(stderr, "command task failed: %s\n", e.what());
      } catch (...) {
        std::fprintf(stderr, "command task failed\n");
      }
      finished->store(true, std::memory_order_release);
    });
  } catch (const std::system_error& e) {
    workers_.pop_back();
    return Failure{os_error_text(e.code().value())};
  }
  return {};
}

// Joins the threads whose task is over, so the list does not grow with every call.
void TaskRuntime::reap_finished_locked() {
  for (auto it = workers_.begin(); it != workers_.end();) {
    if (it->finished->load(std::memory_order_acquire)) {
      it->thread.join();
      it = workers_.erase(it);
    } else {
      ++it;
    }
  }
}

}  // namespace kvx::service
