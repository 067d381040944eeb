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
//   a regular file (not a link) of the entry's size and digest at that name is kept (its
//   `stored_size` counted), anything else there is removed; otherwise the stored blob is decoded
//   while it arrives into the temporary `temporary_for(staging / sha256)`, verified against the
//   entry's digest and size and renamed to its name. Every failure removes the temporary.
// Errors: the transfer's (`ContentSource::download`), the decoder's (`BlobDecoder`, BadData
// naming the temporary), Integrity "downloaded content for <path> failed verification" for a
// mismatch or more than `stored_size` bytes, or `File` for the temporary or a failed rename.
// A stop requested through `control` ends the fetch at its next waiting point.
Status fetch_blob(const ContentSource& source, const FileEntry& entry,
                  const std::filesystem::path& staging, DownloadProgress& progress,
                  const TransferControl& control);

}  // namespace kvx
