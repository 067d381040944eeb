// Verify and plan: what an install has to do to bring a folder to a verified release.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

#include "kvx/error.hpp"
#include "kvx/format.hpp"
#include "kvx/source.hpp"

namespace kvx {

// A release that passed every check of the update check, with its manifest bytes as fetched.
struct VerifiedRelease {
  ChannelPointer pointer;
  Manifest manifest;
  std::string manifest_bytes;
};

// What an install has to do to bring a folder to a release.
struct Plan {
  std::string version;               // the release's version
  std::vector<FileEntry> downloads;  // `needed` with repeated digests dropped, in its order
  std::vector<FileEntry> needed;     // metadata misses in manifest order, then digest misses
  std::vector<std::string> stale;  // installed paths to remove, as the installed manifest has them
  std::uint64_t download_bytes = 0;  // sum of `stored_size` over `downloads`
  bool up_to_date = false;           // same version installed, nothing to write, nothing to remove
};

// Plans `client.install_dir` against `release.manifest`: trusts the digest cache for files whose
// size and time are unchanged (all are hashed again when `fresh`), hashes the rest in parallel,
// saves the refreshed cache and finds the stale files of the installed release. A file that
// cannot be read fails the whole plan with its `File` error, the first in manifest order.
Result<Plan> verify_and_plan(const ReleaseClient& client, const VerifiedRelease& release,
                             bool fresh);

}  // namespace kvx
