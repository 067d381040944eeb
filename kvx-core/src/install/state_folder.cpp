/*
 * Locates the state folder and its staging folder under an install folder, and reads and writes
 * the two files kept in the state folder: the hash cache and the installed manifest. Reads are
 * bounded by size limits and turn a missing, oversized or unparsable file into nothing rather than
 * an error. Writes replace whole files through a temporary beside them.
 */
#include <memory>

#include "hash_cache_text.hpp"
#include "kvx/fileio.hpp"
#include "kvx/own_names.hpp"
#include "kvx/state_folder.hpp"
#include "kvx/transfer_limits.hpp"

namespace kvx {

namespace fs = std::filesystem;

fs::path state_dir(const fs::path& install_dir) {
  return install_dir / kStateFolderName;
}

fs::path staging_dir(const fs::path& install_dir) {
  return state_dir(install_dir) / kStagingFolderName;
}

std::optional<HashCache> read_hash_cache(const fs::path& install_dir) {
  auto bytes = read_whole(state_dir(install_dir) / kHashCacheName, kHashCacheMaxBytes);
  if (!bytes) return {};
  // The written text form is tried first and JSON second; bytes that read as neither give nothing.
  if (auto written = read_written_hash_cache(*bytes)) return written;
  return read_hash_cache_json(*bytes);
}

HashCache load_hash_cache(const fs::path& install_dir) {
  return read_hash_cache(install_dir).value_or(HashCache{});
}

Status save_hash_cache(const fs::path& install_dir, const HashCache& cache) {
  const fs::path dir = state_dir(install_dir);
  // Created first so that the temporary and the cache have a folder to land in; the installed
  // manifest's save does not create it.
  KVX_TRY(create_dirs(dir));
  return replace_via_temp(dir / kHashCacheName, write_hash_cache_text(cache));
}

Status save_installed_manifest(const fs::path& install_dir, std::string_view manifest_bytes) {
  return replace_via_temp(state_dir(install_dir) / kInstalledManifestName, manifest_bytes);
}

std::optional<Manifest> load_installed_manifest(const fs::path& install_dir) {
  auto bytes =
      read_whole(state_dir(install_dir) / kInstalledManifestName, kInstalledManifestMaxBytes);
  if (!bytes) return std::nullopt;
  auto manifest = parse_manifest(*bytes);
  if (!manifest) return std::nullopt;
  return std::move(*manifest);
}

bool installed_manifest_is(const fs::path& install_dir, std::string_view manifest_bytes) {
  // Empty bytes never match, not even an empty file.
  if (manifest_bytes.empty()) return false;
  auto file = File::open_regular(state_dir(install_dir) / kInstalledManifestName);
  if (!file) return false;
  constexpr std::size_t kPiece = 64 * 1024;
  const auto buffer = std::make_unique_for_overwrite<char[]>(kPiece);
  for (std::string_view rest = manifest_bytes;;) {
    auto n = file->read(buffer.get(), kPiece);
    if (!n) return false;
    // End of file matches only once every given byte was matched. For 100 KiB of bytes, if reads
    // return 64 KiB and then 36 KiB, the third read returns 0 with nothing left. A longer file
    // fails once a read brings more bytes than remain, and a read error counts as no match.
    if (*n == 0) return rest.empty();
    if (*n > rest.size() || rest.compare(0, *n, std::string_view(buffer.get(), *n)) != 0)
      return false;
    rest.remove_prefix(*n);
  }
}

}  // namespace kvx
