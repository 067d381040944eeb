#include "kvx/service/process_start.hpp"

#include <signal.h>
#include <spawn.h>
#include <sys/types.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <csignal>
#include <string>
#include <thread>
#include <vector>

extern char** environ;

namespace kvx::service {
namespace {

// Waits for exactly this child, so no other child of the process is disturbed.
void reap_in_background(pid_t pid) {
  std::thread([pid] {
    while (waitpid(pid, nullptr, 0) == -1 && errno == EINTR) {
    }
  }).detach();
}

// The game gets default dispositions for every signal and an empty signal mask, whatever the
// launcher ignores or blocks.
class SpawnAttributes {
 public:
  SpawnAttributes() { posix_spawnattr_init(&attr_); }
  ~SpawnAttributes() { posix_spawnattr_destroy(&attr_); }
  SpawnAttributes(const SpawnAttributes&) = delete;
  SpawnAttributes& operator=(const SpawnAttributes&) = delete;
  posix_spawnattr_t* get() { return &attr_; }
  int set_default_signals() {
    sigset_t all, none;
    sigfillset(&all);
    sigemptyset(&none);
    if (int err = posix_spawnattr_setsigdefault(&attr_, &all)) return err;
    if (int err = posix_spawnattr_setsigmask(&attr_, &none)) return err;
    return posix_spawnattr_setflags(&attr_, POSIX_SPAWN_SETSIGDEF | POSIX_SPAWN_SETSIGMASK);
  }

 private:
  posix_spawnattr_t attr_;
};

class SpawnActions {
 public:
  SpawnActions() { posix_spawn_file_actions_init(&actions_); }
  ~SpawnActions() { posix_spawn_file_actions_destroy(&actions_); }
  SpawnActions(const SpawnActions&) = delete;
  SpawnActions& operator=(const SpawnActions&) = delete;
  posix_spawn_file_actions_t* get() { return &actions_; }

 private:
  posix_spawn_file_actions_t actions_;
};

}  // namespace

Status start_detached_process(const std::filesystem::path& program,
                              const std::filesystem::path& working_dir) {
  SpawnActions actions;
  if (int err = posix_spawn_file_actions_addchdir_np(actions.get(), working_dir.c_str())) {
    return file_error_errno(program, err);
  }
  // Only standard input, output and error pass to the game, whether or not the launcher's other
  // descriptors are marked close-on-exec.
  if (int err = posix_spawn_file_actions_addclosefrom_np(actions.get(), STDERR_FILENO + 1)) {
    return file_error_errno(program, err);
  }
  SpawnAttributes attributes;
  if (int err = attributes.set_default_signals()) return file_error_errno(program, err);
  std::string arg0 = program.string();
  char* argv[] = {arg0.data(), nullptr};
  pid_t pid = 0;
  // glibc's posix_spawn reports a failed chdir or exec of the child as its own result.
  if (int err =
          posix_spawn(&pid, program.c_str(), actions.get(), attributes.get(), argv, environ)) {
    return file_error_errno(program, err);
  }
  reap_in_background(pid);
  return {};
}

}  // namespace kvx::service

namespace kvx::service {

Status start_session_process(const std::filesystem::path& program,
                             const std::vector<std::string>& args) {
  SpawnActions actions;
  if (int err = posix_spawn_file_actions_addclosefrom_np(actions.get(), 3)) {
    return file_error_errno(program, err);
  }
  posix_spawnattr_t attr;
  posix_spawnattr_init(&attr);
  // The caller may be a thread with signals blocked, in a process that ignores some.
  sigset_t none, all;
  sigemptyset(&none);
  sigfillset(&all);
  sigdelset(&all, SIGKILL);
  sigdelset(&all, SIGSTOP);
  posix_spawnattr_setsigmask(&attr, &none);
  posix_spawnattr_setsigdefault(&attr, &all);
  posix_spawnattr_setflags(&attr, POSIX_SPAWN_SETSID | POSIX_SPAWN_SETSIGMASK |
                                      POSIX_SPAWN_SETSIGDEF);
  std::vector<std::string> owned = args.empty() ? std::vector{program.string()} : args;
  std::vector<char*> argv;
  for (std::string& a : owned) argv.push_back(a.data());
  argv.push_back(nullptr);
  pid_t pid = 0;
  int err = posix_spawn(&pid, program.c_str(), actions.get(), &attr, argv.data(), environ);
  posix_spawnattr_destroy(&attr);
  if (err) return file_error_errno(program, err);
  reap_in_background(pid);
  return {};
}

}  // namespace kvx::service
