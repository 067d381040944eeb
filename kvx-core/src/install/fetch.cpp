#include "fetch.hpp"

#include <exception>

#include "decode.hpp"
#include "file_hashing.hpp"
#include "kvx/fileio.hpp"
#include "kvx/platform.hpp"

namespace kvx {
namespace {

namespace fs = std::filesystem;

bool stop_requested(const TransferControl& control) {
  return control.should_stop && control.should_stop();
}

CoreError failed_verification(const FileEntry& entry) {
  return CoreError::integrity("downloaded content for " + entry.path + " failed verification");
}

// A staging blob left by an earlier install counts only when the entry at its name is itself a
// regular file (a link is not followed) of one name, so that the game file it becomes shares its
// bytes with nothing outside, with the entry's content; anything else there goes.
bool holds_blob(const fs::path& path, const FileEntry& entry) {
  auto meta = link_metadata(path);
  if (!meta) return false;
  if (meta->is_regular && meta->links == 1 && meta->size == entry.size) {
    const Result<std::string> digest = hash_file(path);
    if (digest && *digest == entry.sha256) return true;
  }
  clear_name_quietly(path);
  return false;
}

// Transfers the stored blob into `decoder` and checks what it wrote against the entry.
Status transfer_and_verify(const ContentSource& source, const FileEntry& entry,
                           BlobDecoder& decoder, DownloadProgress& progress,
                           const TransferControl& control) {
  // A server sending more than the stored blob is stopped at once.
  TransferControl bounded = control;
  bounded.max_bytes = entry.stored_size;
  bounded.too_large = failed_verification(entry);
  auto received = source.download(
      blob_path(entry),
      [&](std::string_view piece) -> Status {
        // Runs inside the transfer's callback: nothing may be thrown through it.
        try {
          KVX_TRY(decoder.feed(piece));
        } catch (const std::exception& e) {
          return CoreError::fetch(std::string("decoding task failed: ") + e.what());
        }
        progress.count_downloaded_bytes(piece.size());
        return {};
      },
      bounded);
  if (!received && decoder.oversize()) return failed_verification(entry);
  KVX_TRY(received);
  auto decoded = decoder.finish();
  KVX_TRY(decoded);
  if (stop_requested(control)) return transfer_stopped(blob_path(entry));
  if (decoded->oversize || decoded->sha256 != entry.sha256 || decoded->size != entry.size)
    return failed_verification(entry);
  return {};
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

  // Decoded as the bytes arrive into the blob's one temporary, which takes the blob's name only
  // once verified and goes on every failure.
  const fs::path temporary = temporary_for(dest);
  auto out = create_temporary(temporary);
  KVX_TRY(out);
  Status fetched = [&]() -> Status {
    try {
      BlobDecoder decoder(std::move(*out), entry.enc, entry.size, temporary);
      return transfer_and_verify(source, entry, decoder, progress, control);
    } catch (const std::exception& e) {
      return CoreError::fetch(std::string("decoding task failed: ") + e.what());
    }
  }();
  if (fetched) fetched = rename_replacing(temporary, dest);
  if (!fetched) {
    clear_name_quietly(temporary);
    return fetched;
  }
  progress.count_fetched_blob();
  return {};
}

}  // namespace kvx
