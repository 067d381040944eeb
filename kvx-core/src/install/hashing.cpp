#include <algorithm>
#include <atomic>
#include <cassert>
#include <memory>
#include <mutex>
#include <optional>
#include <system_error>
#include <thread>

#include "kvx/digest.hpp"
#include "file_hashing.hpp"
#include "kvx/platform.hpp"

namespace kvx {

namespace fs = std::filesystem;

namespace {

// 64 KiB reads: an eighth of the system calls of 8 KiB reads, still inside the core's cache;
// the fastest of 8 KiB to 1 MiB in bench/repair_hash.sh.
constexpr std::size_t kHashBufferSize = 64 * 1024;

// One per job, written once under its own mutex by the worker that took the job.
struct ResultSlot {
  std::mutex mutex;
  std::optional<Result<std::string>> result;
};

void hash_worker(std::atomic<std::size_t>& next_job, const std::vector<fs::path>& paths,
                 std::size_t job_count, std::vector<ResultSlot>& slots) {
  Sha256 sha;
  const auto buffer = std::make_unique_for_overwrite<char[]>(kHashBufferSize);
  for (;;) {
    const std::size_t i = next_job.fetch_add(1, std::memory_order_relaxed);
    if (i >= job_count) return;
    Result<std::string> digest = hash_file(paths[i], sha, {buffer.get(), kHashBufferSize});
    std::lock_guard lock(slots[i].mutex);
    slots[i].result.emplace(std::move(digest));
  }
}

}  // namespace

std::size_t hash_worker_count(unsigned processors, std::size_t jobs) {
  const std::size_t cap = processors == 0 ? 4 : std::min<std::size_t>(processors, 8);
  return std::max<std::size_t>(std::min(cap, jobs), 1);
}

Result<std::string> hash_file(const fs::path& path, Sha256& sha, std::span<char> buffer) {
  auto file = File::open(path);
  if (!file) return std::move(file).error();
  sha.reset();
  for (;;) {
    auto n = file->read(buffer.data(), buffer.size());
    if (!n) return std::move(n).error();
    if (*n == 0) return sha.finish_hex();
    sha.update(buffer.data(), *n);
  }
}

Result<std::string> hash_file(const fs::path& path) {
  Sha256 sha;
  const auto buffer = std::make_unique_for_overwrite<char[]>(kHashBufferSize);
  return hash_file(path, sha, {buffer.get(), kHashBufferSize});
}

CoreError thread_start_error(const std::system_error& e) {
  return CoreError::fetch(std::string("background task failed: ") + e.what());
}

Result<std::vector<Result<std::string>>> hash_files(const std::vector<fs::path>& paths) {
  const std::size_t job_count = paths.size();
  std::vector<ResultSlot> slots(job_count);
  std::atomic<std::size_t> next_job{0};
  {
    // jthreads join when they go, also when starting a later one fails.
    std::vector<std::jthread> workers;
    const std::size_t count = hash_worker_count(processor_count(), job_count);
    workers.reserve(count);
    try {
      for (std::size_t w = 0; w < count; ++w) {
        workers.emplace_back(hash_worker, std::ref(next_job), std::cref(paths), job_count,
                             std::ref(slots));
      }
    } catch (const std::system_error& e) {
      return thread_start_error(e);
    }
  }
  std::vector<Result<std::string>> results;
  results.reserve(job_count);
  for (ResultSlot& slot : slots) {
    assert(slot.result && "every slot hashed");
    results.push_back(std::move(*slot.result));
  }
  return results;
}

Result<std::vector<std::optional<FileMetadata>>> read_metadata(const fs::path& folder,
                                                               std::span<const FileEntry> files) {
  std::vector<std::optional<FileMetadata>> results(files.size());
  // Relative to the open folder: the kernel walks only the manifest path, not the folder's own.
  // An empty folder path stands for the working folder, as it does in a joined path.
  auto opened = Folder::open(folder.empty() ? fs::path(".") : folder);
  if (!opened) return results;  // nothing below it can be read either
  const Folder& dir = *opened;
  // On 100,000 files one thread would spend most of a warm check waiting on the stats
  // (bench/warm_check.sh).
  constexpr std::size_t kChunk = 1024;
  const std::size_t chunks = (files.size() + kChunk - 1) / kChunk;
  std::atomic<std::size_t> next_chunk{0};
  auto worker = [&] {
    for (std::size_t c; (c = next_chunk.fetch_add(1, std::memory_order_relaxed)) < chunks;) {
      const std::size_t end = std::min(files.size(), (c + 1) * kChunk);
      for (std::size_t i = c * kChunk; i < end; ++i) results[i] = dir.metadata(files[i].path);
    }
  };
  if (chunks <= 1) {
    worker();
  } else {
    std::vector<std::jthread> workers;
    const std::size_t count = hash_worker_count(processor_count(), chunks);
    workers.reserve(count);
    try {
      for (std::size_t w = 0; w < count; ++w) workers.emplace_back(worker);
    } catch (const std::system_error& e) {
      return thread_start_error(e);
    }
  }
  return results;
}

}  // namespace kvx
