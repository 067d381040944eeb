#include "kvx/pipeline.hpp"

#include <algorithm>
#include <atomic>
#include <mutex>
#include <optional>
#include <system_error>
#include <thread>
#include <vector>

#include "kvx/fetch.hpp"
#include "kvx/fileio.hpp"
#include "kvx/platform.hpp"

namespace kvx {
namespace {

namespace fs = std::filesystem;

// The fetch phase: workers take the downloads in order, so the next fetch starts exactly when
// one ends; the first failure stops every other fetch and is the phase's result.
class FetchPhase {
 public:
  FetchPhase(const ContentSource& source, const Plan& plan, const fs::path& staging,
             DownloadProgress& progress, const InstallOptions& options)
      : source_(source), plan_(plan), staging_(staging), progress_(progress) {
    control_.stall_limit = options.stall_limit;
    control_.should_stop = [this] { return failed_.load(); };
  }

  Status run() {
    const std::size_t count = std::min(kMaxConcurrentFetches, plan_.downloads.size());
    {
      std::vector<std::jthread> workers;  // joined when they go
      workers.reserve(count);
      try {
        for (std::size_t i = 0; i < count; ++i) workers.emplace_back([this] { work(); });
      } catch (const std::system_error& e) {
        fail(CoreError::fetch(std::string("cannot start a download: ") + e.what()));
      }
    }
    if (first_error_) return std::move(*first_error_);
    return {};
  }

 private:
  void work() {
    while (!failed_.load()) {
      const std::size_t i = next_.fetch_add(1);
      if (i >= plan_.downloads.size()) return;
      Status fetched = fetch_blob(source_, plan_.downloads[i], staging_, progress_, control_);
      if (!fetched) {
        fail(std::move(fetched).error());
        return;
      }
    }
  }

  void fail(CoreError error) {
    std::lock_guard lock(mutex_);
    if (first_error_) return;  // a stopped fetch's own error, or a later failure
    progress_.stop_reports();
    first_error_ = std::move(error);
    failed_.store(true);
  }

  const ContentSource& source_;
  const Plan& plan_;
  const fs::path& staging_;
  DownloadProgress& progress_;
  TransferControl control_;
  std::atomic<std::size_t> next_{0};
  std::atomic<bool> failed_{false};
  std::mutex mutex_;
  std::optional<CoreError> first_error_;  // guarded by mutex_
};

// Copies the staged blob to ".<name>.kvx-tmp" beside `dest`, then renames it over `dest`. The
// release's program is placed runnable: the manifest carries no file modes.
Status place_file(const fs::path& blob, const fs::path& dest, bool program) {
  const fs::path folder = dest.parent_path();
  KVX_TRY(create_dirs(folder));
  const fs::path temporary = folder / ("." + dest.filename().string() + ".kvx-tmp");
  KVX_TRY(copy_replacing(blob, temporary));
  if (program) KVX_TRY(make_executable(temporary));
  if (Status renamed = rename_replacing(temporary, dest); !renamed) {
    (void)remove_file(temporary);  // the rename's error is the one to report
    return renamed;
  }
  return {};
}

// Removes the file at `target` if it is a regular file; a folder or a missing path stays.
Status remove_stale(const fs::path& target) {
  auto meta = file_metadata(target);
  if (!meta || !meta->is_regular) return {};
  return remove_file(target);
}

}  // namespace

Status install_release(const ReleaseClient& client, const VerifiedRelease& release,
                       const Plan& plan, const ProgressCallback& progress,
                       const InstallOptions& options) {
  const fs::path& install_dir = client.install_dir;
  const fs::path state = state_dir(install_dir);
  const fs::path staging = state / "staging";
  KVX_TRY(create_dirs(staging));

  const std::uint64_t total_bytes = plan.download_bytes;
  DownloadProgress download(progress, total_bytes, plan.downloads.size());
  download.report_download_progress();
  KVX_TRY(FetchPhase(client.content_source, plan, staging, download, options).run());

  // Loaded only now: a failed fetch phase leaves the cache file as the plan saved it.
  HashCache cache = load_hash_cache(install_dir);
  const std::uint64_t files_total = plan.needed.size();
  std::uint64_t placed = 0;
  const std::optional<std::string> program = launch_entry(release.manifest);
  for (const FileEntry& entry : plan.needed) {
    const fs::path dest = join_manifest_path(install_dir, entry.path);
    KVX_TRY(place_file(staging / entry.sha256, dest, program == entry.path));
    auto meta = file_metadata(dest);
    KVX_TRY(meta);
    // The placed bytes are the verified blob's: the entry's digest is recorded without hashing.
    cache.entries[entry.path] = CacheEntry{entry.size, meta->mtime_ns, entry.sha256};
    send_progress(progress, {"install", total_bytes, total_bytes, ++placed, files_total});
  }

  for (const std::string& path : plan.stale) {
    KVX_TRY(remove_stale(join_manifest_path(install_dir, path)));
    cache.entries.erase(path);
  }
  KVX_TRY(save_hash_cache(install_dir, cache));
  KVX_TRY(replace_via_temp(state / "installed.json", release.manifest_bytes));

  (void)remove_tree(staging);  // a staging folder that stays is harmless: the run succeeded
  send_progress(progress, {"done", total_bytes, total_bytes, files_total, files_total});
  return {};
}

}  // namespace kvx
