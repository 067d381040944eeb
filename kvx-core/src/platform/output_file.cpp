// OutputFile on POSIX.
#include "kvx/output_file.hpp"

#include <fcntl.h>
#include <unistd.h>

#include <cerrno>
#include <utility>

namespace kvx {

Result<OutputFile> OutputFile::create(const std::filesystem::path& path) {
  const int fd = ::open(path.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0644);
  if (fd < 0) return file_error_errno(path, errno);
  return OutputFile(fd, path);
}

OutputFile::OutputFile(OutputFile&& other) noexcept
    : fd_(std::exchange(other.fd_, -1)), path_(std::move(other.path_)) {}

OutputFile& OutputFile::operator=(OutputFile&& other) noexcept {
  if (this != &other) {
    if (fd_ >= 0) ::close(fd_);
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

Status OutputFile::close() {
  if (fd_ < 0) return {};
  if (::close(std::exchange(fd_, -1)) != 0) return file_error_errno(path_, errno);
  return {};
}

}  // namespace kvx
