// The update check commands: the full check of the channel's current release, and the cheap probe
// of its channel pointer.
#pragma once

#include <string_view>

#include "kvx/error.hpp"
#include "kvx/plan.hpp"
#include "kvx/service/launcher_state.hpp"
#include "kvx/service/reply.hpp"
#include "kvx/source.hpp"

namespace kvx::service {

// The one channel the launcher follows.
inline constexpr std::string_view kChannel = "stable";

// Fetches the channel's pointer, its manifest and the manifest's signature and checks them all:
// the manifest's digest against the pointer, the signature against the client's release key, the
// manifest's own rules, its channel and version against the pointer, and a launch entry for this
// platform.
Result<VerifiedRelease> fetch_verified_release(const ReleaseClient& client,
                                               std::string_view channel);

// `check_update`: verifies the current release, plans the install folder against it (`repair`
// ignores the digest cache) and keeps the release for `install`. Answers an `UpdateCheck` object;
// an unpublished channel is an answer too, and clears the kept release. Takes the
// single-operation flag.
Reply check_update(LauncherState& state, bool repair);

// `release_hint`: the channel pointer's `manifest_sha256`, or null when the channel has no
// release. Looks at nothing beyond the pointer and changes nothing.
Reply release_hint(LauncherState& state);

}  // namespace kvx::service
