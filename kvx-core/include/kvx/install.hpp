// The install pipeline: brings an install folder to a verified release along its plan.
#pragma once

#include <cstddef>

#include "kvx/error.hpp"
#include "kvx/plan.hpp"
#include "kvx/progress.hpp"
#include "kvx/source.hpp"

namespace kvx {

// At most this many blob fetches are in progress at once.
inline constexpr std::size_t kMaxConcurrentFetches = 6;

// Installs `release` into `client.install_dir` along `plan` (made for that folder and release by
// verify_and_plan just before):
//   fetches `plan.downloads` into `.kvx/staging` (at most kMaxConcurrentFetches at once; the first
//   failure stops the others and ends the run), places every `plan.needed` file through
//   ".<name>.kvx-tmp" and a rename (the last file of each blob takes the staged blob itself, the
//   others a copy), records each in the digest cache, removes the `plan.stale` files (those in
//   the way of a destination just before it is placed), saves the cache, writes `installed.json`
//   atomically and removes the staging folder.
// Reports: "download" once before any fetch, the fetches' "download" reports, one "install" per
// placed file, "done" at the end; nothing after a failure. Blocks until the run has ended.
// Nothing is rolled back: after a failure the staging folder keeps the verified blobs.
Status install_release(const ReleaseClient& client, const VerifiedRelease& release,
                       const Plan& plan, const ProgressCallback& progress);

}  // namespace kvx
