// Bringing one content blob of a release into the staging folder, decoded and verified, and the
// "download" progress that every fetch of one install shares.
#pragma once

#include <atomic>
#include <cstdint>
#include <filesystem>
#include <mutex>

#include "kvx/error.hpp"
#include "kvx/format.hpp"
#include "kvx/progress.hpp"
#include "kvx/source.hpp"

namespace kvx {

// The download phase's two counters and its report; one per install, lent to every fetch.
// Reports are serialised, so the callback never runs twice at once.
class DownloadProgress {
 public:
  // `callback` must outlive this object.
  DownloadProgress(const ProgressCallback& callback, std::uint64_t total_bytes,
                   std::uint64_t blob_count)
      : callback_(callback), total_bytes_(total_bytes), blob_count_(blob_count) {}

  // One "download" report: the bytes counter capped at the total, the fetched-blobs counter.
  void report_download_progress();
  // A piece of `n` bytes arrived (or a present blob of `n` stored bytes): counted, then reported.
  void count_downloaded_bytes(std::uint64_t n);
  // A blob is in staging, fetched or found present: counted, then reported.
  void count_fetched_blob();
  // No report is sent once this returns: the install has failed.
  void stop_reports();

 private:
  const ProgressCallback& callback_;
  const std::uint64_t total_bytes_;
  const std::uint64_t blob_count_;
  std::atomic<std::uint64_t> downloaded_bytes_{0};
  std::atomic<std::uint64_t> fetched_blobs_{0};
  std::mutex report_mutex_;
  bool stopped_ = false;  // guarded by report_mutex_
};

// Calls `callback` with `report`, keeping whatever goes wrong inside it away from the caller.
void send_progress(const ProgressCallback& callback, const InstallProgress& report);

// Brings the blob of `entry` into `staging` as the file named by its digest:
//   a staging file of the entry's size whose digest matches is kept (its `stored_size` counted);
//   otherwise the stored blob is transferred to "<sha256>.part", decoded to "<sha256>.decoded",
//   verified against the entry's digest and size and renamed into place.
// Errors: the transfer's (`ContentSource::download`), the decoding's (`decode_blob`), Integrity
// "downloaded content for <path> failed verification", or `File` for a failed rename.
// A stop requested through `control` ends the fetch at its next waiting point; a decoding under
// way finishes and its result is dropped.
Status fetch_blob(const ContentSource& source, const FileEntry& entry,
                  const std::filesystem::path& staging, DownloadProgress& progress,
                  const TransferControl& control);

}  // namespace kvx
