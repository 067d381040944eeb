// The configuration thread of the program's start-up.
#include <pthread.h>

#include <gtest/gtest.h>

#include <cstddef>
#include <string>

#include "kvx/config/configuration.hpp"
#include "kvx/service/shell_entry.hpp"

namespace kvx::service {
namespace {

std::size_t g_body_stack_bytes = 0;  // written on the configuration thread, read after its join

// The configuration thread's real work, after noting the stack it runs on.
Result<shell::Context, Failure> measuring_make(shell::AssetTable assets) {
  pthread_attr_t attr;
  if (pthread_getattr_np(pthread_self(), &attr) == 0) {
    pthread_attr_getstacksize(&attr, &g_body_stack_bytes);
    pthread_attr_destroy(&attr);
  }
  return config::make_context(std::move(assets));
}

// Makes threads created without a stack size of their own get `bytes`, for one scope.
class ScopedDefaultStack {
 public:
  explicit ScopedDefaultStack(std::size_t bytes) {
    EXPECT_EQ(pthread_getattr_default_np(&old_), 0);
    pthread_attr_t attr;
    EXPECT_EQ(pthread_attr_init(&attr), 0);
    EXPECT_EQ(pthread_attr_setstacksize(&attr, bytes), 0);
    EXPECT_EQ(pthread_setattr_default_np(&attr), 0);
    pthread_attr_destroy(&attr);
  }
  ~ScopedDefaultStack() {
    pthread_setattr_default_np(&old_);
    pthread_attr_destroy(&old_);
  }

 private:
  pthread_attr_t old_;
};

TEST(ConfigurationThread, BuildsTheContextOnAThreadWithAnEightMebibyteStack) {
  static const std::string kBody = "compressed";
  shell::Context context;
  {
    // The usual default is 8 MiB as well: only a stack asked for explicitly passes here.
    const ScopedDefaultStack small(1u << 20);
    context = build_context_on_own_thread({{"/index.html", {kBody, "text/html; charset=utf-8"}}},
                                          measuring_make);
  }
  EXPECT_EQ(g_body_stack_bytes, 8u << 20);
  ASSERT_EQ(context.assets.size(), 1u);
  EXPECT_EQ(context.assets.at("/index.html").brotli_bytes, "compressed");
  EXPECT_EQ(context.grants.size(), 94u);
  EXPECT_EQ(context.scopes.size(), 1u);
}

}  // namespace
}  // namespace kvx::service
