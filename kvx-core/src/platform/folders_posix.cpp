// Folders on POSIX.
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>

#include "handle_posix.hpp"
#include "kvx/platform.hpp"
#include "system_path.hpp"

namespace kvx {

namespace fs = std::filesystem;

// Opens, creates and removes folders with plain POSIX calls, refusing any path that holds a NUL
// before the call. Folder::open keeps an O_PATH descriptor, which can name entries for the *at
// calls but cannot be read. create_dirs builds missing parents by recursion through make_dirs.
// name_limit asks the file system for its longest name and falls back to 255, and sync_folder
// flushes a folder and ignores every failure.
Result<Folder> Folder::open(const fs::path& path) {
  KVX_TRY(refuse_nul(path));
  const int fd = ::open(path.c_str(), O_PATH | O_DIRECTORY | O_CLOEXEC);
  if (fd < 0) return file_error_errno(path, errno);
  return Folder(OsHandleAccess::adopt(fd), path);
}

namespace {

// mkdir of `path` and its missing parents; 0 or the errno of the call that failed.
int make_dirs(const fs::path& path) {
  if (::mkdir(path.c_str(), 0777) == 0) return 0;
  int err = errno;
  // ENOENT means a parent is missing: the parents are built first, then this folder is tried
  // again; the root is its own parent, which ends the recursion.
  if (err == ENOENT && path.has_relative_path() && path.parent_path() != path) {
    err = make_dirs(path.parent_path());
    if (err != 0) return err;
    if (::mkdir(path.c_str(), 0777) == 0) return 0;
    err = errno;
  }
  struct stat st;
  // EEXIST counts as success only when what exists is a folder (stat follows links), so a folder
  // made at the same moment by someone else is fine.
  if (err == EEXIST && ::stat(path.c_str(), &st) == 0 && S_ISDIR(st.st_mode)) return 0;
  return err;
}

}  // namespace

Status create_dirs(const fs::path& path) {
  KVX_TRY(refuse_nul(path));
  // A trailing separator names the same folder; mkdir of "a/b/" and "a/b" agree.
  const fs::path folder = path.has_filename() ? path : path.parent_path();
  if (folder.empty()) return {};
  if (const int err = make_dirs(folder)) return file_error_errno(path, err);
  return {};
}

std::size_t name_limit(const fs::path& path) {
  if (holds_nul(path)) return 255;
  const long limit = ::pathconf(path.c_str(), _PC_NAME_MAX);
  // pathconf gives -1 when there is no answer; that and 0 both fall back to 255.
  return limit > 0 ? static_cast<std::size_t>(limit) : 255;
}

Status remove_empty_folder(const fs::path& path) {
  KVX_TRY(refuse_nul(path));
  if (::rmdir(path.c_str()) != 0) return file_error_errno(path, errno);
  return {};
}

Status remove_tree(const fs::path& path) {
  KVX_TRY(refuse_nul(path));
  std::error_code ec;
  fs::remove_all(path, ec);
  if (ec) return file_error(path, ec);
  return {};
}

void sync_folder(const fs::path& path) {
  if (holds_nul(path)) return;
  const int fd = ::open(path.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
  // A folder that cannot be opened is skipped; the fsync result is not reported either.
  if (fd < 0) return;
  ::fsync(fd);
  ::close(fd);
}

}  // namespace kvx
