// Started as the game by the launch tests. Writes what it inherited to "process-state" in its
// working folder: its open descriptors, SIGPIPE's disposition, and the signals it finds blocked
// or ignored.
#include <dirent.h>
#include <signal.h>
#include <stdio.h>
#include <stdlib.h>

int main(void) {
  char fds[4096] = "";
  size_t used = 0;
  DIR* dir = opendir("/proc/self/fd");
  if (!dir) return 1;
  for (struct dirent* e; (e = readdir(dir)) != NULL;) {
    if (e->d_name[0] == '.' || atoi(e->d_name) == dirfd(dir)) continue;
    used += (size_t)snprintf(fds + used, sizeof fds - used, " %s", e->d_name);
    if (used >= sizeof fds) return 1;
  }
  closedir(dir);

  struct sigaction pipe_action;
  sigaction(SIGPIPE, NULL, &pipe_action);
  sigset_t blocked;
  sigprocmask(SIG_BLOCK, NULL, &blocked);

  FILE* out = fopen("process-state.tmp", "w");
  if (!out) return 1;
  fprintf(out, "fds:%s\n", fds);
  fprintf(out, "sigpipe: %s\n",
          pipe_action.sa_handler == SIG_IGN   ? "ignored"
          : pipe_action.sa_handler == SIG_DFL ? "default"
                                              : "handled");
  fprintf(out, "blocked:");
  for (int sig = 1; sig < NSIG; ++sig) {
    if (sigismember(&blocked, sig) == 1) fprintf(out, " %d", sig);
  }
  fprintf(out, "\nignored:");
  for (int sig = 1; sig < NSIG; ++sig) {
    struct sigaction action;
    if (sigaction(sig, NULL, &action) == 0 && action.sa_handler == SIG_IGN)
      fprintf(out, " %d", sig);
  }
  fprintf(out, "\n");
  if (fclose(out) != 0) return 1;
  // Renamed into place so that the test never reads a partial report.
  return rename("process-state.tmp", "process-state") == 0 ? 0 : 1;
}
