// Processes on POSIX.
#include <signal.h>
#include <spawn.h>
#include <sys/types.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <string>
#include <thread>
#include <vector>

#include "kvx/fileio.hpp"
#include "kvx/platform.hpp"
#include "system_path.hpp"

extern char** environ;

namespace kvx {
namespace {

// Waits for exactly this child, so no other child of the process is disturbed.
void reap_in_background(pid_t pid) {
  std::thread([pid] {
    while (waitpid(pid, nullptr, 0) == -1 && errno == EINTR) {
    }
  }).detach();
}

// The child gets default dispositions for every signal and an empty signal mask, whatever the
// launcher ignores or blocks.
class SpawnAttributes {
 public:
  SpawnAttributes() { posix_spawnattr_init(&attr_); }
  ~SpawnAttributes() { posix_spawnattr_destroy(&attr_); }
  SpawnAttributes(const SpawnAttributes&) = delete;
  SpawnAttributes& operator=(const SpawnAttributes&) = delete;
  posix_spawnattr_t* get() { return &attr_; }
  // `extra_flags`: more POSIX_SPAWN_* flags, such as a session of the child's own.
  int set_default_signals(short extra_flags = 0) {
    sigset_t all, none;
    sigfillset(&all);
    sigemptyset(&none);
    if (int err = posix_spawnattr_setsigdefault(&attr_, &all)) return err;
    if (int err = posix_spawnattr_setsigmask(&attr_, &none)) return err;
    return posix_spawnattr_setflags(&attr_,
                                    POSIX_SPAWN_SETSIGDEF | POSIX_SPAWN_SETSIGMASK | extra_flags);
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

// Starts `program` with `args` (its program name first; none means the absolute form of
// `program` alone), only the standard descriptors and the default signal state; the child is
// reaped in the background. With a `working_dir` (not empty) the child enters it and starts
// `started`, a path from there; without one `started` is `program`. Errors name `program`.
Status spawn_child(const std::filesystem::path& program, const std::filesystem::path& started,
                   std::vector<std::string> args, const std::filesystem::path* working_dir,
                   short extra_flags) {
  if (holds_nul(program) || holds_nul(started) || (working_dir && holds_nul(*working_dir)))
    return file_error_errno(program, EINVAL);
  if (args.empty()) {
    std::error_code no_working_folder;
    const std::filesystem::path absolute =
        program.empty() ? program : std::filesystem::absolute(program, no_working_folder);
    if (no_working_folder) return file_error(program, no_working_folder);
    args.push_back(absolute.string());
  }
  SpawnActions actions;
  if (working_dir && !working_dir->empty()) {
    if (int err = posix_spawn_file_actions_addchdir_np(actions.get(), working_dir->c_str())) {
      return file_error_errno(program, err);
    }
  }
  // Only standard input, output and error pass to the child, whether or not the launcher's other
  // descriptors are marked close-on-exec.
  if (int err = posix_spawn_file_actions_addclosefrom_np(actions.get(), STDERR_FILENO + 1)) {
    return file_error_errno(program, err);
  }
  SpawnAttributes attributes;
  if (int err = attributes.set_default_signals(extra_flags)) return file_error_errno(program, err);
  std::vector<char*> argv;
  for (std::string& a : args) argv.push_back(a.data());
  argv.push_back(nullptr);
  pid_t pid = 0;
  // glibc's posix_spawn reports a failed chdir or exec of the child as its own result.
  if (int err = posix_spawn(&pid, started.c_str(), actions.get(), attributes.get(), argv.data(),
                            environ)) {
    return file_error_errno(program, err);
  }
  reap_in_background(pid);
  return {};
}

}  // namespace

Status start_detached_process(const std::filesystem::path& working_dir,
                              const std::filesystem::path& relative) {
  return spawn_child(working_dir / relative, relative, {}, &working_dir, 0);
}

std::filesystem::path running_program_file() {
  std::error_code ec;
  std::filesystem::path self = std::filesystem::read_symlink("/proc/self/exe", ec);
  return ec ? std::filesystem::path() : self;
}

Result<std::vector<std::string>> own_arguments() {
  Result<std::string> cmdline = read_whole("/proc/self/cmdline");
  KVX_TRY(cmdline);
  std::vector<std::string> args;
  for (std::size_t at = 0; at < cmdline->size();) {
    std::size_t end = cmdline->find('\0', at);
    if (end == std::string::npos) end = cmdline->size();
    args.emplace_back(cmdline->substr(at, end - at));
    at = end + 1;
  }
  return args;
}

Status start_session_process(const std::filesystem::path& program,
                             const std::vector<std::string>& args) {
  return spawn_child(program, program, args, nullptr, POSIX_SPAWN_SETSID);
}

}  // namespace kvx
