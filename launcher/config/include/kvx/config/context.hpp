// The launcher's built-in application configuration, assembled once into the shell's Context.
#pragma once

#include <optional>
#include <string>

#include "kvx/shell/context.hpp"

namespace kvx::config {

// The security policy the page files are served under.
std::string content_security_policy();

// Assembles the whole configuration around the embedded page files `assets`.
shell::Context generated_context(shell::AssetTable assets);

// What the configuration thread works on: the page files in, the context (or why there is
// none) out.
struct ContextJob {
  shell::AssetTable assets;
  std::optional<shell::Context> context;
  std::string failure;
};

// The configuration thread's body, in the form pthread_create takes (the thread needs an 8 MiB
// stack, which std::thread cannot ask for). `job` is a ContextJob*; returns nullptr.
void* context_thread_body(void* job);

}  // namespace kvx::config
