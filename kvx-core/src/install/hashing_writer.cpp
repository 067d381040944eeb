/*
 * Hashes each byte and writes it to the file at increasing offsets, either inline or on a
 * background thread. Callers fill current_ through space() and commit(). When it is full, hand_out
 * writes it at once or queues it for background_main and takes back a free buffer. The thread
 * keeps the first write failure, which hand_out and finish report. finish() waits until every
 * queued buffer is back, then writes the rest inline.
 */
#include "install/hashing_writer.hpp"

#include <algorithm>

namespace kvx {

namespace {

// A buffer never smaller than one decoder piece, nor larger than the blob needs.
std::size_t buffer_capacity(std::uint64_t expected_size) {
  constexpr std::size_t kMinimum = 8192;
  if (expected_size >= HashingWriter::kBufferSize) return HashingWriter::kBufferSize;
  // An expected 100 bytes gives 8192, 20000 gives 20001, and 2 MiB gives kBufferSize.
  return std::max(static_cast<std::size_t>(expected_size) + 1, kMinimum);
}

}  // namespace

HashingWriter::HashingWriter(File file, std::uint64_t expected_size, bool background)
    : file_(std::move(file)),
      capacity_(buffer_capacity(expected_size)),
      current_(std::make_unique_for_overwrite<char[]>(capacity_)),
      background_(background) {
  // Inline mode needs only current_ and starts no thread.
  if (!background_) return;
  for (std::size_t i = 1; i < kBackgroundBuffers; ++i)
    free_.push_back(std::make_unique_for_overwrite<char[]>(capacity_));
  thread_ = std::jthread([this] { background_main(); });
}

HashingWriter::~HashingWriter() {
  if (!thread_.joinable()) return;
  {
    std::lock_guard lock(mutex_);
    // Set under the mutex so the thread's wait cannot miss it.
    closing_ = true;
  }
  changed_.notify_all();
  thread_.join();
}

Status HashingWriter::write_pieces_at(const File& file, const char* data, std::size_t size,
                                      std::uint64_t offset) {
  // Large writes into fresh page-cache pages are far slower than small ones on some systems.
  for (std::size_t at = 0; at < size; at += kWritePiece)
    KVX_TRY(file.write_all_at(data + at, std::min(kWritePiece, size - at), offset + at));
  return {};
}

Status HashingWriter::write_out(const char* data, std::size_t size, std::uint64_t offset) {
  sha_.update(data, size);
  return write_pieces_at(file_, data, size, offset);
}

void HashingWriter::add_written(const char* data, std::size_t size) {
  sha_.update(data, size);
  count_ += size;
  next_offset_ += size;
}

void HashingWriter::background_main() {
  std::unique_lock lock(mutex_);
  for (;;) {
    changed_.wait(lock, [this] { return closing_ || !queued_.empty(); });
    // Closing with chunks still queued keeps draining them before the thread returns.
    if (queued_.empty()) return;
    Chunk chunk = std::move(queued_.front());
    queued_.pop_front();
    const bool failed = failure_.has_value();
    lock.unlock();
    // After a failure, later chunks are neither hashed nor written, only recycled.
    Status written = failed ? Status{} : write_out(chunk.data.get(), chunk.size, chunk.offset);
    lock.lock();
    if (!written && !failure_) failure_ = std::move(written).error();
    free_.push_back(std::move(chunk.data));
    changed_.notify_all();
  }
}

Status HashingWriter::hand_out() {
  const std::uint64_t offset = next_offset_;
  // The offset is reserved before the buffer leaves, so two full 1 MiB buffers land at 0 and
  // 1048576.
  next_offset_ += used_;
  if (!background_) return write_out(current_.get(), std::exchange(used_, 0), offset);
  std::unique_lock lock(mutex_);
  queued_.push_back({std::move(current_), std::exchange(used_, 0), offset});
  changed_.notify_all();
  // Blocks while every spare buffer is queued, which bounds memory to kBackgroundBuffers buffers.
  changed_.wait(lock, [this] { return !free_.empty(); });
  current_ = std::move(free_.back());
  free_.pop_back();
  // A fresh buffer is taken before the failure is reported, so current_ stays usable.
  if (failure_) return *failure_;
  return {};
}

Result<std::span<char>> HashingWriter::space() {
  if (used_ == capacity_) KVX_TRY(hand_out());
  return std::span<char>(current_.get() + used_, capacity_ - used_);
}

HashingWriter::Finish HashingWriter::finish() {
  Finish result;
  if (background_) {
    // The thread is idle once the queue is empty: the last buffer and the digest are ours.
    std::unique_lock lock(mutex_);
    changed_.wait(lock,
                  [this] { return queued_.empty() && free_.size() == kBackgroundBuffers - 1; });
    if (failure_) {
      result.earlier = *failure_;
      return result;
    }
  }
  if (used_ > 0) {
    const std::uint64_t offset = next_offset_;
    next_offset_ += used_;
    result.last = write_out(current_.get(), std::exchange(used_, 0), offset);
  }
  return result;
}

}  // namespace kvx
