// HashingWriter: a buffered writer that hashes and counts exactly the bytes handed to its file.
// Callers fill its buffer in place (space() then commit()); a full buffer is hashed whole and
// goes to the file at its offset in writes of at most kWritePiece bytes. Bytes that others wrote
// to the file can be taken in order (add_written) while nothing is buffered. In background mode a
// second thread hashes and writes full buffers while the caller goes on filling the next one.
#pragma once

#include <condition_variable>
#include <cstdint>
#include <deque>
#include <memory>
#include <mutex>
#include <optional>
#include <span>
#include <string>
#include <thread>
#include <vector>

#include "kvx/digest.hpp"
#include "kvx/platform.hpp"

namespace kvx {

class HashingWriter {
 public:
  static constexpr std::size_t kBufferSize = 1024 * 1024;
  static constexpr std::size_t kWritePiece = 32 * 1024;
  // Buffers of one writer in background mode: one being filled, the others queued or written.
  static constexpr std::size_t kBackgroundBuffers = 3;

  // `expected_size` bounds the buffer (a small blob gets a small one).
  HashingWriter(File file, std::uint64_t expected_size, bool background);
  ~HashingWriter();
  HashingWriter(const HashingWriter&) = delete;
  HashingWriter& operator=(const HashingWriter&) = delete;

  // Free room in the current buffer, never empty; writes a full buffer out first. Fails with the
  // error of a write of an earlier buffer.
  Result<std::span<char>> space();
  // Takes the first `n` bytes of the last space() as written.
  void commit(std::size_t n) {
    used_ += n;
    count_ += n;
  }

  // Writes out what is buffered and waits for the file: the error of a write handed out earlier
  // comes back as `earlier`, the failure of this last write as the result.
  struct Finish {
    Status earlier;
    Status last;
  };
  Finish finish();

  // Takes `size` bytes that another thread writes to the file at the writer's next offset:
  // hashed and counted as if written here. Only while nothing is buffered or queued, and from
  // one thread at a time.
  void add_written(const char* data, std::size_t size);

  // Writes `data` at `offset` in pieces of at most kWritePiece bytes.
  static Status write_pieces_at(const File& file, const char* data, std::size_t size,
                                std::uint64_t offset);

  // Bytes handed to the writer so far.
  std::uint64_t count() const { return count_; }
  // The digest text of everything written; after a successful finish().
  std::string finish_hex() { return sha_.finish_hex(); }

  File& file() { return file_; }

 private:
  struct Chunk {
    std::unique_ptr<char[]> data;
    std::size_t size = 0;
    std::uint64_t offset = 0;
  };

  // Hands the current buffer out (inline or to the thread) and gets an empty one.
  Status hand_out();
  Status write_out(const char* data, std::size_t size, std::uint64_t offset);
  void background_main();

  File file_;
  Sha256 sha_;
  std::size_t capacity_;
  std::unique_ptr<char[]> current_;
  std::size_t used_ = 0;
  std::uint64_t count_ = 0;
  std::uint64_t next_offset_ = 0;  // where the next buffer handed out goes

  // Background mode only; everything below the mutex is guarded by it.
  bool background_;
  std::mutex mutex_;
  std::condition_variable changed_;
  std::deque<Chunk> queued_;                   // full buffers, oldest first
  std::vector<std::unique_ptr<char[]>> free_;  // written buffers, ready for reuse
  bool closing_ = false;
  std::optional<CoreError> failure_;  // the first failed write; later buffers are dropped
  std::jthread thread_;
};

}  // namespace kvx
