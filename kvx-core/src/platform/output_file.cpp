// OutputFile on POSIX.
#include "kvx/output_file.hpp"

#include <fcntl.h>
#include <unistd.h>

#include <sys/stat.h>

#include <cerrno>
#include <memory>
#include <utility>

namespace kvx {

// OutputFile owns a write-only descriptor and its path, and closes the descriptor in its
// destructor or when moved over. create truncates or makes a file, while create_new fails if the
// name is taken. Writes loop over short writes and EINTR. copy_from appends another file through
// copy_fd, which tries copy_file_range before a read-and-write loop. close stores -1 before
// closing, so no descriptor is ever closed twice.
Result<OutputFile> OutputFile::create(const std::filesystem::path& path) {
  // An existing file is cut to length 0; 0644 applies only to a new file and is still trimmed by
  // the umask.
  const int fd = ::open(path.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0644);
  if (fd < 0) return file_error_errno(path, errno);
  return OutputFile(fd, path);
}

Result<OutputFile> OutputFile::create_new(const std::filesystem::path& path) {
  // O_EXCL with O_CREAT fails with EEXIST when anything, a dangling symbolic link included,
  // already has the name.
  const int fd = ::open(path.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0644);
  if (fd < 0) return file_error_errno(path, errno);
  return OutputFile(fd, path);
}

// The moved-from object holds -1, which the destructor and close treat as nothing to close.
OutputFile::OutputFile(OutputFile&& other) noexcept
    : fd_(std::exchange(other.fd_, -1)), path_(std::move(other.path_)) {}

OutputFile& OutputFile::operator=(OutputFile&& other) noexcept {
  if (this != &other) {
    if (fd_ >= 0) ::close(fd_);
    // The old descriptor is closed first so it does not leak; the self-check keeps a self-move
    // from closing the descriptor it would keep.
    fd_ = std::exchange(other.fd_, -1);
    path_ = std::move(other.path_);
  }
  return *this;
}

OutputFile::~OutputFile() {
  if (fd_ >= 0) ::close(fd_);
}

Result<std::size_t> OutputFile::write_some(const char* data, std::size_t size) {
  for (;;) {
    const ssize_t n = ::write(fd_, data, size);
    // A write of 0 is accepted only when 0 bytes were asked for; otherwise it is an error, so
    // write_all always makes progress or stops.
    if (n > 0 || (n == 0 && size == 0)) return static_cast<std::size_t>(n);
    if (n == 0) return CoreError::file(display_path(path_), "failed to write whole buffer");
    if (errno != EINTR) return file_error_errno(path_, errno);
  }
}

Status OutputFile::write_all(const char* data, std::size_t size) {
  while (size > 0) {
    auto n = write_some(data, size);
    KVX_TRY(n);
    data += *n;
    size -= *n;
  }
  return {};
}

namespace {

// Copies the rest of `in` to `out` with read and write; returns 0 or the errno of the failure.
int copy_by_reading(int in, int out) {
  constexpr std::size_t kBuffer = 1 << 20;
  const auto buffer = std::make_unique_for_overwrite<char[]>(kBuffer);
  for (;;) {
    // Reads 1 MiB at a time; EINTR repeats the read, and 0 ends the copy with success.
    const ssize_t n = ::read(in, buffer.get(), kBuffer);
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) return errno;
    if (n == 0) return 0;
    for (ssize_t at = 0; at < n;) {
      const ssize_t w = ::write(out, buffer.get() + at, static_cast<std::size_t>(n - at));
      if (w < 0 && errno == EINTR) continue;
      if (w < 0) return errno;
      // A write of 0 with bytes left is reported as EIO rather than retried forever.
      if (w == 0) return EIO;
      at += w;
    }
  }
}

// Copies the rest of `in` to `out` inside the kernel where it can, else by reading.
int copy_fd(int in, int out) {
  constexpr std::size_t kChunk = std::size_t{1} << 30;
  for (;;) {
    // Null offsets use and advance each descriptor's own offset, up to 2^30 bytes per call, until
    // a call returns 0 at the end of the input.
    const ssize_t n = ::copy_file_range(in, nullptr, out, nullptr, kChunk, 0);
    if (n > 0) continue;
    if (n == 0) return 0;
    if (errno == EINTR) continue;
    // Not offered between these two files: the offsets stand where the kernel left them.
    if (errno == EXDEV || errno == ENOSYS || errno == EINVAL || errno == EOPNOTSUPP)
      return copy_by_reading(in, out);
    return errno;
  }
}

}  // namespace

Status OutputFile::copy_from(const std::filesystem::path& source) {
  const int in = ::open(source.c_str(), O_RDONLY | O_CLOEXEC);
  // A failure to open source is reported with this file's path, not with source.
  if (in < 0) return file_error_errno(path_, errno);
  // The copy writes at fd_'s current offset, so it follows whatever was written before.
  const int err = copy_fd(in, fd_);
  ::close(in);
  if (err != 0) return file_error_errno(path_, err);
  return {};
}

Status OutputFile::set_mode(unsigned mode) {
  if (::fchmod(fd_, static_cast<mode_t>(mode)) != 0) return file_error_errno(path_, errno);
  return {};
}

Status OutputFile::sync() {
  if (::fsync(fd_) != 0) return file_error_errno(path_, errno);
  return {};
}

Status OutputFile::close() {
  if (fd_ < 0) return {};
  // -1 is stored before close runs, so even if close fails the destructor will not close the
  // descriptor again.
  if (::close(std::exchange(fd_, -1)) != 0) return file_error_errno(path_, errno);
  return {};
}

}  // namespace kvx
