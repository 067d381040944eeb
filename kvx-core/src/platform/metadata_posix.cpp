// File metadata on POSIX.
#include <fcntl.h>
#include <sys/stat.h>

#include <cerrno>

#include "handle_posix.hpp"
#include "kvx/platform.hpp"
#include "system_path.hpp"

namespace kvx {

namespace fs = std::filesystem;

namespace {

// Builds FileMetadata from stat results, for a path followed through links or not, for an open
// File, or for a name under a Folder. metadata_of is the one conversion shared by all four: size,
// regular-file flag, permission bits, link count and modification time in nanoseconds.
// names_ignore_case probes whether a path's folder matches names without regard to case.
FileMetadata metadata_of(const struct stat& st) {
  FileMetadata meta;
  meta.size = static_cast<std::uint64_t>(st.st_size);
  meta.is_regular = S_ISREG(st.st_mode);
  // & 07777 keeps the permission and setuid/setgid/sticky bits and drops the file type.
  meta.mode = static_cast<unsigned>(st.st_mode & 07777);
  meta.links = static_cast<std::uint64_t>(st.st_nlink);
  // A time before 1970 leaves mtime_ns as FileMetadata sets it; otherwise e.g. tv_sec 2 and
  // tv_nsec 5 give 2000000005, in 128 bits so large seconds cannot overflow.
  if (st.st_mtim.tv_sec >= 0) {
    meta.mtime_ns = static_cast<u128>(st.st_mtim.tv_sec) * 1'000'000'000u +
                    static_cast<u128>(st.st_mtim.tv_nsec);
  }
  return meta;
}

}  // namespace

Result<FileMetadata> file_metadata(const fs::path& path) {
  KVX_TRY(refuse_nul(path));
  struct stat st;
  if (::stat(path.c_str(), &st) != 0) return file_error_errno(path, errno);
  return metadata_of(st);
}

Result<FileMetadata> link_metadata(const fs::path& path) {
  KVX_TRY(refuse_nul(path));
  struct stat st;
  if (::lstat(path.c_str(), &st) != 0) return file_error_errno(path, errno);
  return metadata_of(st);
}

Result<FileMetadata> File::metadata() const {
  struct stat st;
  if (::fstat(fd_of(handle_), &st) != 0) return file_error_errno(path_, errno);
  return metadata_of(st);
}

std::optional<FileMetadata> Folder::metadata(const std::string& relative) const {
  // A NUL in the name, and any fstatat failure including a missing entry, gives an empty optional
  // instead of an error.
  if (relative.find('\0') != std::string::npos) return std::nullopt;
  struct stat st;
  if (::fstatat(fd_of(handle_), relative.c_str(), &st, 0) != 0) return std::nullopt;
  return metadata_of(st);
}

bool names_ignore_case(const fs::path& path) {
  std::string swapped = path.filename().string();
  bool changed = false;
  for (char& c : swapped) {
    if (c >= 'a' && c <= 'z')
      c = static_cast<char>(c - 'a' + 'A');
    else if (c >= 'A' && c <= 'Z')
      c = static_cast<char>(c - 'A' + 'a');
    else
      continue;
    changed = true;
  }
  struct stat named, other;
  // Only ASCII letters are swapped, e.g. "Data.db" becomes "dATA.DB"; a name with no letters
  // cannot be probed and gives false, as does a path that does not exist.
  if (!changed || holds_nul(path) || ::lstat(path.c_str(), &named) != 0) return false;
  const fs::path probe = path.parent_path() / swapped;
  // True only if the swapped name reaches the very same inode on the same device, so a separate
  // file that merely has the swapped name does not count.
  return ::lstat(probe.c_str(), &other) == 0 && other.st_dev == named.st_dev &&
         other.st_ino == named.st_ino;
}

}  // namespace kvx
