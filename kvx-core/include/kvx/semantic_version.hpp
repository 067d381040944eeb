// Semantic versions as the update feed and the build give the launcher's: "MAJOR.MINOR.PATCH"
// with an optional "-pre.release" part and optional "+build" metadata.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace kvx {

struct LauncherVersion {
  std::uint64_t major = 0, minor = 0, patch = 0;
  std::vector<std::string> pre_release;  // dot-separated identifiers; empty for a release
};

// Nothing for a text that is not a semantic version.
std::optional<LauncherVersion> parse_launcher_version(std::string_view text);

// Semantic-version precedence: negative, zero or positive as `a` is older, equal or newer than `b`
// (build metadata does not count; a pre-release is older than its release).
int compare_versions(const LauncherVersion& a, const LauncherVersion& b);

}  // namespace kvx
