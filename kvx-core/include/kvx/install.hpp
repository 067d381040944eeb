// The install folder's state (the state folder `.kvx`, the digest cache, the installed manifest)
// and verify-and-plan, which compares an install folder with a verified release.
#pragma once

#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>
#include <unordered_map>
#include <vector>

#include "kvx/error.hpp"
#include "kvx/format.hpp"
#include "kvx/platform.hpp"
#include "kvx/source.hpp"

namespace kvx {

// A file at the entry's path with exactly this size and modification time has this digest.
struct CacheEntry {
  std::uint64_t size = 0;
  u128 mtime_ns = 0;   // nanoseconds since 1970, 0 before 1970
  std::string sha256;  // any text; not validated

  friend bool operator==(const CacheEntry&, const CacheEntry&) = default;
};

// The digest cache `hashcache.json`, keyed by manifest path exactly as the manifest spells it.
struct HashCache {
  std::unordered_map<std::string, CacheEntry> entries;
};

// A release that passed every check of the update check, with its manifest bytes as fetched.
struct VerifiedRelease {
  ChannelPointer pointer;
  Manifest manifest;
  std::string manifest_bytes;
};

// The install folder joined with ".kvx". Creates nothing.
std::filesystem::path state_dir(const std::filesystem::path& install_dir);

// The cache of `hashcache.json`; empty when the file is missing, unreadable or malformed in any
// part.
HashCache load_hash_cache(const std::filesystem::path& install_dir);
// The same, but nothing where load_hash_cache gives an empty cache for want of a valid file.
std::optional<HashCache> read_hash_cache(const std::filesystem::path& install_dir);

// Writes `hashcache.json` compact, creating the state folder (and missing parents) first; the old
// file is replaced atomically. `File` names the state folder or the cache file.
Status save_hash_cache(const std::filesystem::path& install_dir, const HashCache& cache);

// The manifest of `installed.json`, read and validated; nothing when it is missing or invalid.
std::optional<Manifest> load_installed_manifest(const std::filesystem::path& install_dir);

// Whether `installed.json` holds exactly `manifest_bytes` (never for empty bytes). Compared piece
// by piece: no copy of the file is held.
bool installed_manifest_is(const std::filesystem::path& install_dir,
                           std::string_view manifest_bytes);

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
