/*
 * Builds the server-side paths of channel pointers, manifests, signatures and content-addressed
 * blobs. It also joins a manifest's slash-separated relative path onto a local folder and looks up
 * this platform's launch program.
 */
#include "kvx/format.hpp"

namespace kvx {

std::filesystem::path join_manifest_path(const std::filesystem::path& folder,
                                         std::string_view relative) {
  // Without empty segments the segment-wise join below is the plain text joined with one
  // separator; it is built once instead of segment by segment.
  if (!relative.empty() && relative.front() != '/' &&
      relative.find("//") == std::string_view::npos) {
    std::string text = folder.native();
    // This avoids a doubled separator when the folder already ends in '/'; an empty folder yields
    // the relative text alone.
    if (!text.empty() && text.back() != '/') text += '/';
    text += relative;
    return std::filesystem::path(std::move(text));
  }
  std::filesystem::path joined = folder;
  for (size_t start = 0;;) {
    const size_t end = std::min(relative.find('/', start), relative.size());
    // The slow path, taken for an empty text, a leading '/' or "//", appends each segment, empty
    // ones included, through std::filesystem.
    joined /= std::filesystem::path(relative.substr(start, end - start));
    if (end == relative.size()) break;
    start = end + 1;
  }
  return joined;
}

std::optional<std::string> launch_entry(const Manifest& manifest) {
  // A manifest without an entry for kPlatformKey has nothing to launch here.
  const auto it = manifest.launch.find(std::string(kPlatformKey));
  if (it == manifest.launch.end()) return std::nullopt;
  return it->second;
}

std::string channel_pointer_path(std::string_view channel) {
  return "channels/" + std::string(channel) + ".json";
}

std::string manifest_path(std::string_view version) {
  return "manifests/" + std::string(version) + ".json";
}

std::string signature_path(std::string_view manifest_path) {
  return std::string(manifest_path) + ".sig";
}

// For example, sha256 "ab12…" with enc "zstd" gives "blobs/ab/ab12….zst"; a raw blob has no
// suffix.
std::string blob_path(const FileEntry& entry) {
  return "blobs/" + entry.sha256.substr(0, 2) + "/" + entry.sha256 +
         (entry.enc == "zstd" ? ".zst" : "");
}

}  // namespace kvx
