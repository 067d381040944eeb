// Threads on POSIX.
#include <pthread.h>
#include <sched.h>
#include <unistd.h>

#include "kvx/error.hpp"
#include "kvx/platform.hpp"

namespace kvx {

// Counts the processors this process may run on from its affinity mask (pid 0 means the calling
// thread); a failed call or an empty mask falls back to the online count, and 0 means neither
// could tell.
unsigned processor_count() {
  // A process pinned to a few processors gains nothing from threads for the others.
  cpu_set_t allowed;
  CPU_ZERO(&allowed);
  if (::sched_getaffinity(0, sizeof allowed, &allowed) == 0) {
    if (const int count = CPU_COUNT(&allowed); count > 0) return static_cast<unsigned>(count);
  }
  const long n = ::sysconf(_SC_NPROCESSORS_ONLN);
  return n > 0 ? static_cast<unsigned>(n) : 0;
}

namespace {

// The pthread entry point: `body` is the std::function passed by run_on_own_thread, called and
// never freed.
void* run_body(void* body) {
  (*static_cast<const std::function<void()>*>(body))();
  return nullptr;
}

}  // namespace

// Blocks in pthread_join until `body` returns, so the borrowed function outlives the thread that
// calls it; only a failed pthread_create is reported, as its OS error text.
Result<void, Failure> run_on_own_thread(std::size_t stack_bytes,
                                        const std::function<void()>& body) {
  pthread_attr_t attr;
  pthread_attr_init(&attr);
  pthread_attr_setstacksize(&attr, stack_bytes);
  pthread_t thread;
  const int err =
      pthread_create(&thread, &attr, run_body, const_cast<std::function<void()>*>(&body));
  pthread_attr_destroy(&attr);
  if (err != 0) return Failure{os_error_text(err)};
  pthread_join(thread, nullptr);
  return {};
}

}  // namespace kvx
