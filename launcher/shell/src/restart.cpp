// Restart by exec: the old image's web helpers are ended and reaped first, otherwise they stay
// behind as zombies of the new image, which does not know them.
#include <signal.h>
#include <sys/types.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <filesystem>
#include <fstream>
#include <future>
#include <string>
#include <thread>
#include <vector>

#include "app_core.hpp"

namespace kvx::shell {
namespace {

// The parent process id from /proc/<pid>/stat ("pid (comm) state ppid ..."); -1 when unknown.
pid_t parent_of(const std::filesystem::path& proc_entry) {
  std::ifstream in(proc_entry / "stat");
  std::string stat((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
  const size_t close = stat.rfind(')');
  if (close == std::string::npos) return -1;
  char state = 0;
  int ppid = -1;
  if (std::sscanf(stat.c_str() + close + 1, " %c %d", &state, &ppid) != 2) return -1;
  return ppid;
}

// WebKit's web and network processes, and the sandbox and D-Bus proxy it starts them in.
bool is_web_helper(const std::filesystem::path& proc_entry) {
  std::error_code ec;
  const std::filesystem::path exe = std::filesystem::read_symlink(proc_entry / "exe", ec);
  if (ec) return false;
  const std::string name = exe.filename().string();
  return exe.string().find("/webkit2gtk-") != std::string::npos || name == "bwrap" ||
         name == "xdg-dbus-proxy";
}

std::vector<pid_t> web_helper_children() {
  std::vector<pid_t> children;
  const pid_t self = ::getpid();
  std::error_code ec;
  for (const auto& entry : std::filesystem::directory_iterator("/proc", ec)) {
    const std::string name = entry.path().filename().string();
    if (name.empty() || name.find_first_not_of("0123456789") != std::string::npos) continue;
    if (parent_of(entry.path()) == self && is_web_helper(entry.path())) {
      children.push_back(static_cast<pid_t>(std::stoi(name)));
    }
  }
  return children;
}

// Reaps `pid`; false while it still runs. A child that someone else reaped counts as gone.
bool reaped(pid_t pid) {
  for (;;) {
    const pid_t r = ::waitpid(pid, nullptr, WNOHANG);
    if (r == pid) return true;
    if (r == 0) return false;
    if (errno != EINTR) return true;
  }
}

void end_web_helpers() {
  std::vector<pid_t> children = web_helper_children();
  for (pid_t pid : children) ::kill(pid, SIGTERM);
  const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(2);
  std::erase_if(children, reaped);
  while (!children.empty() && std::chrono::steady_clock::now() < deadline) {
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
    std::erase_if(children, reaped);
  }
  for (pid_t pid : children) {
    ::kill(pid, SIGKILL);
    while (::waitpid(pid, nullptr, 0) == -1 && errno == EINTR) {
    }
  }
}

struct RestartJob {
  const std::function<std::string()>* exec;
  std::promise<std::string> result;
};

}  // namespace

std::string AppHandle::restart_with(const std::function<std::string()>& exec) const {
  RestartJob job{&exec, {}};
  std::future<std::string> result = job.result.get_future();
  // On the main loop's thread, nothing can start a new helper between the end and the exec.
  g_main_context_invoke(
      nullptr,
      [](gpointer data) -> gboolean {
        auto* job = static_cast<RestartJob*>(data);
        end_web_helpers();
        job->result.set_value((*job->exec)());
        return G_SOURCE_REMOVE;
      },
      &job);
  return result.get();
}

}  // namespace kvx::shell
