// Progress of an install, as the install pipeline reports it.
#pragma once

#include <cstdint>
#include <functional>
#include <string>

namespace kvx {

struct InstallProgress {
  std::string phase;             // "download", "install" or "done"
  std::uint64_t done_bytes = 0;  // bytes of the fetch phase
  std::uint64_t total_bytes = 0;
  std::uint64_t files_done = 0;  // blobs while downloading, files while placing
  std::uint64_t files_total = 0;

  bool operator==(const InstallProgress&) const = default;
};

// Receives every report of an install. Calls of one install never overlap, but they may come
// from any thread; the callable must not throw.
using ProgressCallback = std::function<void(const InstallProgress&)>;

}  // namespace kvx
