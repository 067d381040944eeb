// Starting a program that the launcher neither waits for nor watches.
#pragma once

#include <filesystem>

#include "kvx/error.hpp"

namespace kvx::service {

// Starts `program` with no arguments but its own path, in `working_dir`, with the launcher's
// environment and standard streams and no other descriptor, with every signal at its default
// disposition and none blocked. The child is reaped in the background when it ends, so it
// leaves no zombie. A failure is `File` for `program` with the system's error.
Status start_detached_process(const std::filesystem::path& program,
                              const std::filesystem::path& working_dir);

}  // namespace kvx::service
