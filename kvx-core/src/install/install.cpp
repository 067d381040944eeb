#include "kvx/install.hpp"

#include <algorithm>
#include <atomic>
#include <mutex>
#include <optional>
#include <system_error>
#include <thread>
#include <unordered_map>
#include <vector>

#include "fetch.hpp"
#include "kvx/fileio.hpp"
#include "kvx/platform.hpp"
#include "kvx/state_folder.hpp"

namespace kvx {
namespace {

namespace fs = std::filesystem;

// The fetch phase: workers take the downloads in order, so the next fetch starts exactly when
// one ends; the first failure stops every other fetch and is the phase's result.
class FetchPhase {
 public:
  FetchPhase(const ContentSource& source, const Plan& plan, const fs::path& staging,
             DownloadProgress& progress)
      : source_(source), plan_(plan), staging_(staging), progress_(progress) {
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

// Puts the staged blob at `dest` through its temporary and a rename. The blob's last use takes
// the staged file itself; an earlier use of a shared blob, or a destination on another file
// system, takes a copy. The release's program is placed runnable: the manifest carries no modes.
// Both names are used in the open folder: the temporary's path may pass the system's limit where
// the destination's does not.
Status place_file(const fs::path& blob, const fs::path& dest, bool last_use, bool program) {
  KVX_TRY(create_dirs(dest.parent_path()));
  auto folder = Folder::open(dest.has_parent_path() ? dest.parent_path() : fs::path("."));
  KVX_TRY(folder);
  const std::string temporary = temporary_for(dest).filename().string();
  const std::string name = dest.filename().string();
  bool moved = false;
  if (last_use) {
    auto move = folder->move_or_copy(blob, temporary);
    KVX_TRY(move);
    moved = *move;
  } else {
    KVX_TRY(folder->copy_replacing(blob, temporary));
  }
  Status placed = program ? folder->make_executable(temporary) : Status();
  if (placed) placed = folder->rename_replacing(temporary, name);
  if (!placed) {
    // A moved blob goes back to staging for the next install; its error is the one to report.
    if (!moved || !folder->rename_out(temporary, blob)) folder->clear_name_quietly(temporary);
    return placed;
  }
  return {};
}

// Removes the file at `target` if it is a regular file; a folder or a missing path stays.
Status remove_stale(const fs::path& target) {
  auto meta = file_metadata(target);
  if (!meta || !meta->is_regular) return {};
  return remove_file(target);
}

// The plan's stale paths that stand in the way of a destination: a stale file where a folder of
// the destination belongs, or a folder that holds only stale files (and folders) where the file
// belongs. Both go just before the destination is placed, with their cache entries; every other
// stale path waits for the stale phase.
class StaleInTheWay {
 public:
  StaleInTheWay(const fs::path& install_dir, const std::vector<std::string>& stale)
      : install_dir_(install_dir), stale_(stale), handled_(stale.size(), false) {
    if (stale.empty()) return;
    ignore_case_ = names_ignore_case(state_dir(install_dir));
    for (std::size_t i = 0; i < stale.size(); ++i)
      by_name_.emplace(key(join_manifest_path(install_dir, stale[i])), i);
  }

  Status clear_for(const fs::path& dest, HashCache& cache) {
    if (by_name_.empty()) return {};
    for (fs::path folder = dest.parent_path();
         folder.native().size() > install_dir_.native().size(); folder = folder.parent_path()) {
      if (auto i = unhandled(folder)) KVX_TRY(remove(*i, folder, cache));
    }
    return clear_folder(dest, cache);
  }

  bool handled(std::size_t i) const { return handled_[i]; }

 private:
  std::string key(const fs::path& path) const {
    return ignore_case_ ? to_lower_full(path.native()) : path.native();
  }

  std::optional<std::size_t> unhandled(const fs::path& path) const {
    const auto it = by_name_.find(key(path));
    if (it == by_name_.end() || handled_[it->second]) return std::nullopt;
    return it->second;
  }

  Status remove(std::size_t i, const fs::path& path, HashCache& cache) {
    handled_[i] = true;
    cache.entries.erase(stale_[i]);
    return remove_stale(path);
  }

  // Removes the folder at `dest` when everything in it is a stale file or a folder.
  Status clear_folder(const fs::path& dest, HashCache& cache) {
    std::error_code ec;
    if (!fs::is_directory(fs::symlink_status(dest, ec))) return {};
    std::vector<std::pair<std::size_t, fs::path>> files;
    std::vector<fs::path> folders;
    for (auto it = fs::recursive_directory_iterator(dest, ec);
         !ec && it != fs::recursive_directory_iterator(); it.increment(ec)) {
      if (it->is_directory(ec) && !it->is_symlink(ec)) {
        folders.push_back(it->path());
      } else if (auto i = unhandled(it->path())) {
        files.emplace_back(*i, it->path());
      } else {
        return {};  // something of its own: the folder stays and the placing fails on it
      }
    }
    if (ec) return {};
    for (const auto& [i, path] : files) KVX_TRY(remove(i, path, cache));
    // Deepest first, the destination's own folder last.
    std::sort(folders.begin(), folders.end(),
              [](const fs::path& a, const fs::path& b) { return a.native() > b.native(); });
    folders.push_back(dest);
    for (const fs::path& folder : folders) KVX_TRY(remove_empty_folder(folder));
    return {};
  }

  const fs::path& install_dir_;
  const std::vector<std::string>& stale_;
  std::vector<bool> handled_;
  bool ignore_case_ = false;
  std::unordered_map<std::string, std::size_t> by_name_;
};

}  // namespace

Status install_release(const ReleaseClient& client, const VerifiedRelease& release,
                       const Plan& plan, const ProgressCallback& progress) {
  const fs::path& install_dir = client.install_dir;
  const fs::path staging = staging_dir(install_dir);
  KVX_TRY(create_dirs(staging));

  const std::uint64_t total_bytes = plan.download_bytes;
  DownloadProgress download(progress, total_bytes, plan.downloads.size());
  download.report_download_progress();
  KVX_TRY(FetchPhase(client.content_source, plan, staging, download).run());

  // Loaded only now: a failed fetch phase leaves the cache file as the plan saved it.
  HashCache cache = load_hash_cache(install_dir);
  const std::uint64_t files_total = plan.needed.size();
  std::uint64_t placed = 0;
  const std::optional<std::string> program = launch_entry(release.manifest);
  std::unordered_map<std::string_view, std::size_t> last_use;
  for (std::size_t i = 0; i < plan.needed.size(); ++i) last_use[plan.needed[i].sha256] = i;
  StaleInTheWay in_the_way(install_dir, plan.stale);
  for (std::size_t i = 0; i < plan.needed.size(); ++i) {
    const FileEntry& entry = plan.needed[i];
    const fs::path dest = join_manifest_path(install_dir, entry.path);
    KVX_TRY(in_the_way.clear_for(dest, cache));
    KVX_TRY(place_file(staging / entry.sha256, dest, last_use[entry.sha256] == i,
                       program == entry.path));
    auto meta = file_metadata(dest);
    KVX_TRY(meta);
    // The placed bytes are the verified blob's: the entry's digest is recorded without hashing.
    cache.entries[entry.path] = CacheEntry{entry.size, meta->mtime_ns, entry.sha256};
    send_progress(progress, {"install", total_bytes, total_bytes, ++placed, files_total});
  }

  for (std::size_t i = 0; i < plan.stale.size(); ++i) {
    if (in_the_way.handled(i)) continue;
    const std::string& path = plan.stale[i];
    KVX_TRY(remove_stale(join_manifest_path(install_dir, path)));
    cache.entries.erase(path);
  }
  KVX_TRY(save_hash_cache(install_dir, cache));
  KVX_TRY(save_installed_manifest(install_dir, release.manifest_bytes));

  (void)remove_tree(staging);  // a staging folder that stays is harmless: the run succeeded
  send_progress(progress, {"done", total_bytes, total_bytes, files_total, files_total});
  return {};
}

}  // namespace kvx
