#include "kvx/fileio.hpp"

#include <fcntl.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>

#include "kvx/platform.hpp"

namespace kvx {

namespace fs = std::filesystem;

namespace {

// Writes all of `bytes` to `fd`; returns 0 or the errno of the failure.
int write_all(int fd, std::string_view bytes) {
  while (!bytes.empty()) {
    const ssize_t n = ::write(fd, bytes.data(), bytes.size());
    if (n < 0) {
      if (errno == EINTR) continue;
      return errno;
    }
    bytes.remove_prefix(static_cast<std::size_t>(n));
  }
  return 0;
}

// A name unique among live processes beside `path`: concurrent writers never share a temporary,
// and one left by a crashed process is simply overwritten.
fs::path temporary_beside(const fs::path& path) {
  static std::atomic<unsigned> sequence{0};
  const std::string name = "." + path.filename().string() + "." + std::to_string(::getpid()) + "-" +
                           std::to_string(sequence.fetch_add(1)) + ".kvx-tmp";
  return path.parent_path() / name;
}

}  // namespace

Result<std::string> read_whole(const fs::path& path) {
  auto file = InputFile::open(path);
  if (!file) return std::move(file).error();
  std::string bytes;
  constexpr std::size_t kChunk = 64 * 1024;
  // Sized once: a large file is not copied as the text grows.
  if (auto meta = file_metadata(path); meta && meta->is_regular) bytes.reserve(meta->size + kChunk);
  for (;;) {
    const std::size_t used = bytes.size();
    bytes.resize(used + kChunk);
    auto n = file->read(bytes.data() + used, kChunk);
    if (!n) return std::move(n).error();
    bytes.resize(used + *n);
    if (*n == 0) return bytes;
  }
}

Status write_whole(const fs::path& path, std::string_view bytes) {
  const int fd = ::open(path.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0666);
  if (fd < 0) return file_error_errno(path, errno);
  int err = write_all(fd, bytes);
  if (::close(fd) != 0 && err == 0) err = errno;
  if (err != 0) return file_error_errno(path, err);
  return {};
}

Status replace_via_temp(const fs::path& path, std::string_view bytes) {
  const fs::path temporary = temporary_beside(path);
  const int fd = ::open(temporary.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0666);
  if (fd < 0) return file_error_errno(path, errno);
  int err = write_all(fd, bytes);
  // Flushed before the rename, so that after a crash the name holds the old or the new bytes.
  if (err == 0 && ::fsync(fd) != 0) err = errno;
  if (::close(fd) != 0 && err == 0) err = errno;
  if (err == 0 && ::rename(temporary.c_str(), path.c_str()) != 0) err = errno;
  if (err != 0) {
    ::unlink(temporary.c_str());
    return file_error_errno(path, err);
  }
  return {};
}

}  // namespace kvx
