#include <future>
#include <unordered_set>

#include "file_hashing.hpp"
#include "kvx/plan.hpp"
#include "kvx/state_folder.hpp"

namespace kvx {

namespace fs = std::filesystem;

namespace {

// A file of the manifest whose content must be read: found with the right size, not vouched for
// by the cache.
struct HashJob {
  const FileEntry* entry;
  u128 mtime_ns;  // as measured before hashing; recorded in the cache with the digest
};

// The cache as read from the folder (nothing when it was not: missing, damaged, or `fresh`) and,
// in manifest order, each file's entry in it, looked up while the metadata reads run.
struct CacheRead {
  std::optional<HashCache> stored;
  std::vector<const CacheEntry*> entries;  // empty when nothing was stored
};

CacheRead read_cache_for(const fs::path& install_dir, const std::vector<FileEntry>& files) {
  CacheRead read{read_hash_cache(install_dir), {}};
  if (!read.stored) return read;
  read.entries.reserve(files.size());
  for (const FileEntry& entry : files) {
    const auto found = read.stored->entries.find(entry.path);
    read.entries.push_back(found == read.stored->entries.end() ? nullptr : &found->second);
  }
  return read;
}

// What installed.json holds.
struct Installed {
  bool same_as_release = false;   // exactly the release's manifest bytes
  std::optional<Manifest> other;  // otherwise its manifest, when it reads as one
};

bool names_regular_file(const fs::path& path) {
  auto meta = file_metadata(path);
  return meta.ok() && meta->is_regular;
}

// `needed` without the entries whose digest an earlier entry already brings.
std::vector<FileEntry> unique_blobs(const std::vector<FileEntry>& needed) {
  std::vector<FileEntry> downloads;
  std::unordered_set<std::string_view> digests;
  for (const FileEntry& entry : needed) {
    if (digests.insert(entry.sha256).second) downloads.push_back(entry);
  }
  return downloads;
}

// Installed files the new release does not name that are regular files. Names are compared as
// the install folder's file system compares them: exactly, or with letter case ignored.
std::vector<std::string> find_stale_files(const fs::path& install_dir, const Manifest& release,
                                          const Manifest& installed) {
  std::unordered_set<std::string_view> exact;
  exact.reserve(release.files.size());
  for (const FileEntry& entry : release.files) exact.insert(entry.path);
  const bool ignore_case = names_ignore_case(state_dir(install_dir));
  // Built only when an installed path is not found as it is.
  std::optional<std::unordered_set<std::string>> lowered;

  std::vector<std::string> stale;
  for (const FileEntry& entry : installed.files) {
    if (exact.contains(entry.path)) continue;
    if (ignore_case) {
      if (!lowered) {
        lowered.emplace();
        lowered->reserve(release.files.size());
        for (const FileEntry& e : release.files) lowered->insert(to_lower_full(e.path));
      }
      if (lowered->contains(to_lower_full(entry.path))) continue;
    }
    if (names_regular_file(join_manifest_path(install_dir, entry.path))) {
      stale.push_back(entry.path);
    }
  }
  return stale;
}

}  // namespace

Result<Plan> verify_and_plan(const ReleaseClient& client, const VerifiedRelease& release,
                             bool fresh) {
  const fs::path& install_dir = client.install_dir;
  const Manifest& manifest = release.manifest;

  // The metadata reads and the installed manifest run on threads of their own while this thread
  // reads the cache; neither file is written before both are read. The cache stays on the
  // calling thread: read on a thread of its own, its 100,000 entries took several times longer
  // (bench/warm_check.sh), their memory handed out afresh on every plan.
  std::future<Result<std::vector<std::optional<FileMetadata>>>> metadata_read;
  std::future<Installed> installed_read;
  try {
    metadata_read =
        std::async(std::launch::async, [&] { return read_metadata(install_dir, manifest.files); });
    // The release's manifest is the parse of its bytes: when installed.json holds those very
    // bytes, the installed manifest is the release's own, which spares reading a second copy.
    installed_read = std::async(std::launch::async, [&]() -> Installed {
      if (installed_manifest_is(install_dir, release.manifest_bytes)) return {true, std::nullopt};
      return {false, load_installed_manifest(install_dir)};
    });
  } catch (const std::system_error& e) {
    return thread_start_error(e);
  }
  CacheRead read_cache = fresh ? CacheRead{} : read_cache_for(install_dir, manifest.files);
  const Result<std::vector<std::optional<FileMetadata>>> read = metadata_read.get();
  KVX_TRY(read);
  const std::vector<std::optional<FileMetadata>>& metadata = *read;
  // A cache that was not read from the folder is written.
  const bool cache_read_back = read_cache.stored.has_value();
  HashCache& cache = read_cache.stored ? *read_cache.stored : read_cache.stored.emplace();

  Plan plan;
  plan.version = manifest.version;

  // First pass, in manifest order: metadata only; the cache decides where size and time are
  // unchanged.
  std::vector<HashJob> jobs;
  std::vector<fs::path> job_paths;
  for (std::size_t i = 0; i < manifest.files.size(); ++i) {
    const FileEntry& entry = manifest.files[i];
    const std::optional<FileMetadata>& meta = metadata[i];
    if (!meta || !meta->is_regular || meta->size != entry.size) {
      plan.needed.push_back(entry);
      continue;
    }
    const CacheEntry* cached = cache_read_back ? read_cache.entries[i] : nullptr;
    if (cached != nullptr && cached->size == meta->size && cached->mtime_ns == meta->mtime_ns) {
      if (cached->sha256 != entry.sha256) plan.needed.push_back(entry);
      continue;
    }
    jobs.push_back({&entry, meta->mtime_ns});
    job_paths.push_back(join_manifest_path(install_dir, entry.path));
  }

  // Second pass, in job order: the first unreadable file in manifest order decides the error.
  Result<std::vector<Result<std::string>>> hashed = hash_files(job_paths);
  KVX_TRY(hashed);
  std::vector<Result<std::string>>& digests = *hashed;
  for (std::size_t i = 0; i < jobs.size(); ++i) {
    if (!digests[i]) return std::move(digests[i]).error();
    const FileEntry& entry = *jobs[i].entry;
    std::string& digest = *digests[i];
    if (digest != entry.sha256) plan.needed.push_back(entry);
    cache.entries.insert_or_assign(entry.path,
                                   CacheEntry{entry.size, jobs[i].mtime_ns, std::move(digest)});
  }
  // Every hashed file adds or changes its entry (a file the cache vouched for was not hashed) and
  // none is dropped: with nothing hashed the file already holds this cache. Not writing it again
  // spares a warm check its largest write and lets a read-only folder be checked.
  if (!cache_read_back || !jobs.empty()) KVX_TRY(save_hash_cache(install_dir, cache));

  plan.downloads = unique_blobs(plan.needed);
  for (const FileEntry& entry : plan.downloads) plan.download_bytes += entry.stored_size;

  const Installed installed = installed_read.get();
  // The same release installed: each of its paths is named by the release, none is stale.
  if (installed.other) plan.stale = find_stale_files(install_dir, manifest, *installed.other);
  const bool same_version = installed.same_as_release ||
                            (installed.other && installed.other->version == manifest.version);
  plan.up_to_date = same_version && plan.needed.empty() && plan.stale.empty();
  return plan;
}

}  // namespace kvx
