// parse_manifest on arbitrary bytes: it must fail cleanly or give a manifest that passes its own
// rules again.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <string_view>

#include "kvx/format.hpp"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  const std::string_view bytes(reinterpret_cast<const char*>(data), size);
  kvx::Result<kvx::Manifest> manifest = kvx::parse_manifest(bytes);
  if (!manifest) {
    if (manifest.error().kind() != kvx::CoreError::Kind::BadData) std::abort();
    return 0;
  }
  for (const kvx::FileEntry& entry : manifest->files) {
    if (!kvx::check_safe_path(entry.path)) std::abort();
    (void)kvx::blob_path(entry);
    (void)kvx::join_manifest_path("root", entry.path);
  }
  (void)kvx::launch_entry(*manifest);
  return 0;
}
