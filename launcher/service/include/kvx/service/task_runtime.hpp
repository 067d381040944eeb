// The task runtime of the commands: every task on a thread of its own, so a task that waits on
// blocking work (the network, the disk) can never starve another one.
//
// Threads of the launcher, and what each runs:
// - The main thread: the GTK main loop. Window, page-file requests, the permission check and
//   the command handler (Dispatcher::invoke, which only spawns); answers and queued events are
//   handed to it and delivered there, once per loop turn.
// - The configuration thread: one at start-up with an 8 MiB stack, building the shell's context;
//   joined before the application is built.
// - Command tasks: one thread per command call (TaskRuntime::spawn). The command runs there from
//   start to answer and may block: its fetches, verify_and_plan and the install pipeline run on
//   it directly, as do the updater's downloads and the news probe.
// - Inside verify_and_plan, all joined before it returns: the calling thread reads the digest
//   cache while one thread reads the files' metadata (with up to 8 more for manifests of more
//   than one chunk) and one reads the installed manifest; then up to 8 hashing threads.
// - Inside the install pipeline: up to kMaxConcurrentFetches fetch workers, each streaming,
//   decoding and checking one blob at a time; progress callbacks and "progress" events run on
//   the workers. A blob of 4 MiB and more gets helpers of its own: a thread that hashes and
//   writes the stream decoder's output, and for a blob of several zstd frames up to 4 frame
//   workers that decode whole frames, one thread that hashes them in order and one that writes
//   them in order. All are joined before it returns.
// - A local content source reads each file on a thread of its own while the caller waits; a
//   started game is reaped by a detached thread.
// Locks (LauncherState's Locked members, the event queue) are held for copies and swaps only,
// never across the network or the disk.
#pragma once

#include <atomic>
#include <functional>
#include <list>
#include <memory>
#include <mutex>
#include <thread>

#include "kvx/result.hpp"

namespace kvx::service {

class TaskRuntime {
 public:
  TaskRuntime() = default;
  TaskRuntime(const TaskRuntime&) = delete;
  TaskRuntime& operator=(const TaskRuntime&) = delete;
  // Waits for the tasks still running.
  ~TaskRuntime();

  // Starts `task` detached from the caller: nobody waits for it or cancels it. An exception that
  // escapes it ends that task only. When no thread can be made, `task` never runs and the failure
  // is the system's error text.
  Result<void, Failure> spawn(std::function<void()> task);

 private:
  struct Worker {
    std::thread thread;
    std::shared_ptr<std::atomic<bool>> finished;
  };
  void reap_finished_locked();

  std::mutex mu_;
  std::list<Worker> workers_;
};

}  // namespace kvx::service
