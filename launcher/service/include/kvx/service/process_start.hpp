// Starting a program that the launcher neither waits for nor watches.
#pragma once

#include <filesystem>
#include <string>
#include <vector>

#include "kvx/error.hpp"

namespace kvx::service {

// Starts `program` with no arguments but its own path, in `working_dir`, with the launcher's
// environment and standard streams and no other descriptor, with every signal at its default
// disposition and none blocked. The child is reaped in the background when it ends, so it
// leaves no zombie. A failure is `File` for `program` with the system's error.
Status start_detached_process(const std::filesystem::path& program,
                              const std::filesystem::path& working_dir);

}  // namespace kvx::service

namespace kvx::service {

// Starts `program` with `args` (its program name first) in a session of its own, with the
// launcher's environment, default signal handling and only the standard streams of the launcher's
// descriptors, so that it outlives this process and holds nothing of it. Reaped in the background
// should it end first. A failure is `File` for `program` with the system's error.
Status start_session_process(const std::filesystem::path& program,
                             const std::vector<std::string>& args);

}  // namespace kvx::service
