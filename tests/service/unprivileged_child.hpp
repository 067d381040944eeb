// A forked child of the test that runs as a user without root's overrides.
#pragma once

#include <grp.h>
#include <sys/wait.h>
#include <unistd.h>

#include <functional>
#include <optional>
#include <string>

namespace kvx::test {

// Runs `body` in a forked child that cannot override permissions or limits: as root it first drops
// to nobody (65534). The child's answer comes back through a pipe; nothing when it could not drop.
inline std::optional<std::string> in_unprivileged_child(const std::function<std::string()>& body) {
  int pipe_fds[2];
  if (::pipe(pipe_fds) != 0) return std::nullopt;
  const pid_t pid = ::fork();
  if (pid == 0) {
    ::close(pipe_fds[0]);
    const bool dropped = ::geteuid() != 0 || (::setgroups(0, nullptr) == 0 &&
                                              ::setgid(65534) == 0 && ::setuid(65534) == 0);
    const std::string answer = dropped ? "+" + body() : "-";
    const bool sent =
        ::write(pipe_fds[1], answer.data(), answer.size()) == static_cast<ssize_t>(answer.size());
    ::_exit(sent ? 0 : 1);
  }
  ::close(pipe_fds[1]);
  std::string answer;
  char buffer[512];
  for (ssize_t n; (n = ::read(pipe_fds[0], buffer, sizeof buffer)) > 0;) answer.append(buffer, n);
  ::close(pipe_fds[0]);
  int status = 0;
  if (pid < 0 || ::waitpid(pid, &status, 0) != pid || status != 0 || answer.empty() ||
      answer[0] != '+') {
    return std::nullopt;
  }
  return answer.substr(1);
}

}  // namespace kvx::test
