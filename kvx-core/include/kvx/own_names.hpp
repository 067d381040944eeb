// The names the launcher gives its own entries in an install folder; a release may use none of
// them (the manifest's reading rules refuse them).
#pragma once

#include <string_view>

namespace kvx {

// The state folder at the top of the install folder, and what it holds.
inline constexpr std::string_view kStateFolderName = ".kvx";
inline constexpr std::string_view kInstalledManifestName = "installed.json";
inline constexpr std::string_view kHashCacheName = "hashcache.json";
inline constexpr std::string_view kStagingFolderName = "staging";

// The suffix of a temporary ".<name>.kvx-tmp" beside the file it becomes.
inline constexpr std::string_view kTemporarySuffix = ".kvx-tmp";

}  // namespace kvx
