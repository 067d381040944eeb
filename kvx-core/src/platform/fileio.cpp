#include "kvx/fileio.hpp"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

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

// The file a write to `path` lands in: `path` itself, or the last target of a chain of links.
fs::path final_target(fs::path path) {
  for (int hops = 0; hops < 40; ++hops) {
    std::error_code not_a_link;
    const fs::path next = fs::read_symlink(path, not_a_link);
    if (not_a_link) break;
    path = next.is_absolute() ? next : path.parent_path() / next;
  }
  return path;
}

// Permission bits of the regular file at `path` (links not followed), if there is one.
std::optional<unsigned> regular_file_mode(const fs::path& path) {
  struct stat st;
  if (::lstat(path.c_str(), &st) != 0 || !S_ISREG(st.st_mode)) return std::nullopt;
  return static_cast<unsigned>(st.st_mode & 07777);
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

fs::path temporary_for(const fs::path& target) {
  return target.parent_path() / ("." + target.filename().string() + ".kvx-tmp");
}

Status clear_name(const fs::path& path) {
  if (::unlink(path.c_str()) == 0 || errno == ENOENT) return {};
  if (errno == EISDIR && ::rmdir(path.c_str()) == 0) return {};
  return file_error_errno(path, errno);
}

Result<OutputFile> create_temporary(const fs::path& path, std::optional<unsigned> mode) {
  KVX_TRY(clear_name(path));
  auto file = OutputFile::create_new(path);
  KVX_TRY(file);
  if (mode) KVX_TRY(file->set_mode(*mode));
  return file;
}

Status replace_via_temp(const fs::path& path, std::string_view bytes, LinkAtTarget link) {
  const fs::path target = link == LinkAtTarget::Follow ? final_target(path) : path;
  const fs::path temporary = temporary_for(target);
  // No flush to disk: an interrupted write leaves the old file, and the rename is atomic.
  Status written = [&]() -> Status {
    auto file = create_temporary(temporary, regular_file_mode(target));
    KVX_TRY(file);
    KVX_TRY(file->write_all(bytes.data(), bytes.size()));
    KVX_TRY(file->close());
    if (::rename(temporary.c_str(), target.c_str()) != 0) return file_error_errno(target, errno);
    return {};
  }();
  if (!written) {
    ::unlink(temporary.c_str());
    return CoreError::file(display_path(path), written.error().os_error());
  }
  return {};
}

}  // namespace kvx
