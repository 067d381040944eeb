// Release records (channel pointer, manifest, file entry), their reading and validation, the safe
// relative path rule, and the object paths of the content server.
#pragma once

#include <cstdint>
#include <filesystem>
#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "kvx/digest.hpp"
#include "kvx/error.hpp"

namespace kvx {

// The key of `Manifest::launch` naming the program of this build's platform.
#ifdef _WIN32
inline constexpr std::string_view kPlatformKey = "windows";
#else
inline constexpr std::string_view kPlatformKey = "linux";
#endif

// The channel record "channels/<channel>.json".
struct ChannelPointer {
  uint32_t format = 0;
  std::string channel;
  std::string version;
  std::string manifest;  // the server path of the release's manifest
  std::string manifest_sha256;
};

// One file of a release.
struct FileEntry {
  std::string path;          // relative, '/'-separated
  uint64_t size = 0;         // bytes after decoding
  std::string sha256;        // digest text of the decoded content
  std::string enc;           // "raw" or "zstd"
  uint64_t stored_size = 0;  // bytes of the stored blob

  friend bool operator==(const FileEntry&, const FileEntry&) = default;
};

// One release: "manifests/<version>.json", and the installed copy.
struct Manifest {
  uint32_t format = 0;
  std::string product;
  std::string version;
  std::string channel;
  std::string created_utc;
  std::map<std::string, std::string> launch;  // platform -> relative program path
  uint64_t total_size = 0;
  std::vector<FileEntry> files;  // in document order

  friend bool operator==(const Manifest&, const Manifest&) = default;
};

// Reads a channel pointer under the record reading rules. The error is BadData carrying the JSON
// error text alone; the caller adds its context.
Result<ChannelPointer> parse_channel_pointer(std::string_view bytes);

// Reads and validates manifest bytes exactly as stored. Every failure is BadData. A file whose path
// names the launcher's state folder ".kvx" or one of its temporaries ".<name>.kvx-tmp" fails with
// "unsafe path <quoted>: launcher's own name".
Result<Manifest> parse_manifest(std::string_view bytes);

// The safe relative path rule; BadData "unsafe path <quoted>: <reason>".
Status check_safe_path(std::string_view path);

// `text` between double quotes with backslash escapes (\\, \", \t, \r, \n, \0, and \u{x} for
// other control characters, non-printable characters and combining marks).
std::string quoted_form(std::string_view text);

// `folder` followed by each '/'-separated segment of `relative` as one more name component.
std::filesystem::path join_manifest_path(const std::filesystem::path& folder,
                                         std::string_view relative);

// The full Unicode lower-case mapping (root locale, final sigma included) of UTF-8 text: how
// manifest paths are compared ignoring case.
std::string to_lower_full(std::string_view text);

// The program to start on this platform: `launch` at kPlatformKey, if present.
std::optional<std::string> launch_entry(const Manifest& manifest);

// Content-server object paths, relative to the base.
std::string channel_pointer_path(std::string_view channel);  // "channels/<channel>.json"
std::string manifest_path(std::string_view version);         // "manifests/<version>.json"
std::string signature_path(std::string_view manifest_path);  // "<manifest path>.sig"
std::string blob_path(const FileEntry& entry);  // "blobs/<sha[0:2]>/<sha>" + ".zst" for zstd

}  // namespace kvx
