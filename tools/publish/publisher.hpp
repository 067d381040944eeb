// The release publisher: turns a folder of game files into a content tree that the launcher reads
// (channel pointer, signed manifest, content-addressed blobs). Used by tests, the demo and the
// benchmarks; library form so that tests can publish in process.
#pragma once

#include <cstdint>
#include <filesystem>
#include <map>
#include <string>

#include "kvx/error.hpp"

namespace kvx::publish {

// How each file's blob is stored.
enum class BlobEncoding {
  Auto,  // zstd when the compressed blob is smaller than the file, else raw
  Raw,
  Zstd,
};

struct PublishOptions {
  std::filesystem::path input;        // folder whose regular files (recursively) make the release
  std::filesystem::path output;       // content tree root; created, and added to when it exists
  std::filesystem::path private_key;  // PEM Ed25519 private key that signs the manifest
  std::string channel = "stable";
  std::string version;
  std::string product = "dravencol-tesmavorin";
  std::string created_utc;                    // empty: the current time
  std::map<std::string, std::string> launch;  // platform -> program path
  BlobEncoding encoding = BlobEncoding::Auto;
  int zstd_level = 3;
  // Starts a new zstd frame after this many input bytes (0: one frame per blob). Multi-frame
  // blobs exercise the reader's frame handling.
  std::uint64_t frame_bytes = 0;
};

struct PublishedRelease {
  std::string manifest_path;  // "manifests/<version>.json", relative to the tree
  std::string manifest_bytes;
  std::string manifest_sha256;
  std::string signature;  // the ".sig" file's content
};

// Publishes `options.input` as release `options.version` on `options.channel`. Blobs already in
// the tree are kept; the channel pointer is written last, so it never names a missing manifest.
Result<PublishedRelease> publish_release(const PublishOptions& options);

}  // namespace kvx::publish
