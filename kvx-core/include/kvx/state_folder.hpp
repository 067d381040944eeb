// The install folder's state folder `.kvx`: its names, the digest cache `hashcache.json` and the
// installed manifest `installed.json`.
#pragma once

#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <unordered_map>

#include "kvx/error.hpp"
#include "kvx/format.hpp"
#include "kvx/integers.hpp"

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

// The install folder joined with ".kvx". Creates nothing.
std::filesystem::path state_dir(const std::filesystem::path& install_dir);
// The state folder joined with "staging", where an install keeps its blobs. Creates nothing.
std::filesystem::path staging_dir(const std::filesystem::path& install_dir);

// The cache of `hashcache.json`; empty when the file is missing, unreadable or malformed in any
// part.
HashCache load_hash_cache(const std::filesystem::path& install_dir);
// The same, but nothing where load_hash_cache gives an empty cache for want of a valid file.
std::optional<HashCache> read_hash_cache(const std::filesystem::path& install_dir);

// Writes `hashcache.json` compact, creating the state folder (and missing parents) first; the old
// file is replaced atomically. `File` names the state folder or the cache file.
Status save_hash_cache(const std::filesystem::path& install_dir, const HashCache& cache);

// Replaces `installed.json` with `manifest_bytes` atomically. `File` names `installed.json`.
Status save_installed_manifest(const std::filesystem::path& install_dir,
                               std::string_view manifest_bytes);

// The manifest of `installed.json`, read and validated; nothing when it is missing or invalid.
std::optional<Manifest> load_installed_manifest(const std::filesystem::path& install_dir);

// Whether `installed.json` holds exactly `manifest_bytes` (never for empty bytes). Compared piece
// by piece: no copy of the file is held.
bool installed_manifest_is(const std::filesystem::path& install_dir,
                           std::string_view manifest_bytes);

}  // namespace kvx
