#include "fetch.hpp"

#include <exception>

#include "decode.hpp"
#include "file_hashing.hpp"
#include "kvx/platform.hpp"

namespace kvx {
namespace {

namespace fs = std::filesystem;

bool stop_requested(const TransferControl& control) {
  return control.should_stop && control.should_stop();
}

CoreError stopped(const FileEntry& entry) {
  return CoreError::fetch(blob_path(entry) + ": transfer stopped");
}

CoreError failed_verification(const FileEntry& entry) {
  return CoreError::integrity("downloaded content for " + entry.path + " failed verification");
}

// A staging blob left by an earlier install counts only when its content is the entry's.
bool holds_blob(const fs::path& path, const FileEntry& entry) {
  auto meta = file_metadata(path);
  if (!meta || meta->size != entry.size) return false;
  const Result<std::string> digest = hash_file(path);
  return digest && *digest == entry.sha256;
}

}  // namespace

void send_progress(const ProgressCallback& callback, const InstallProgress& report) {
  if (!callback) return;
  try {
    callback(report);
  } catch (...) {
    // The callback's failures are its own; the install goes on.
  }
}

void DownloadProgress::report_download_progress() {
  std::lock_guard lock(report_mutex_);
  if (stopped_) return;
  send_progress(callback_, {"download", std::min(downloaded_bytes_.load(), total_bytes_),
                            total_bytes_, fetched_blobs_.load(), blob_count_});
}

void DownloadProgress::count_downloaded_bytes(std::uint64_t n) {
  downloaded_bytes_.fetch_add(n);
  report_download_progress();
}

void DownloadProgress::count_fetched_blob() {
  fetched_blobs_.fetch_add(1);
  report_download_progress();
}

void DownloadProgress::stop_reports() {
  std::lock_guard lock(report_mutex_);
  stopped_ = true;
}

Status fetch_blob(const ContentSource& source, const FileEntry& entry, const fs::path& staging,
                  DownloadProgress& progress, const TransferControl& control) {
  const fs::path dest = staging / entry.sha256;
  if (holds_blob(dest, entry)) {
    progress.count_downloaded_bytes(entry.stored_size);
    progress.count_fetched_blob();
    return {};
  }

  const fs::path part = staging / (entry.sha256 + ".part");
  // A server sending more than the stored blob is stopped at once, and its bytes go.
  TransferControl bounded = control;
  bounded.max_bytes = entry.stored_size;
  bounded.too_large = failed_verification(entry);
  auto received = source.download(
      blob_path(entry), part, [&](std::uint64_t n) { progress.count_downloaded_bytes(n); },
      bounded);
  if (!received && received.error().kind() == CoreError::Kind::Integrity) clear_name_quietly(part);
  KVX_TRY(received);

  const fs::path decoded_path = staging / (entry.sha256 + ".decoded");
  Result<DecodedBlob> decoded = CoreError::fetch("decoding did not run");
  try {
    decoded = decode_blob(part, decoded_path, entry.enc, entry.size);
  } catch (const std::exception& e) {
    return CoreError::fetch(std::string("decoding task failed: ") + e.what());
  }
  KVX_TRY(decoded);
  if (stop_requested(control)) return stopped(entry);

  clear_name_quietly(part);
  if (decoded->oversize || decoded->sha256 != entry.sha256 || decoded->size != entry.size) {
    clear_name_quietly(decoded_path);
    return failed_verification(entry);
  }
  KVX_TRY(rename_replacing(decoded_path, dest));
  progress.count_fetched_blob();
  return {};
}

}  // namespace kvx
