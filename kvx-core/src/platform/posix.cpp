// The POSIX platform layer (Linux). A win32.cpp with the same functions takes its place on Windows.
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <cstdlib>
#include <mutex>
#include <utility>

#include "kvx/fileio.hpp"
#include "kvx/platform.hpp"

namespace kvx {

namespace fs = std::filesystem;

namespace {

// Implements the Linux platform functions in a single file. It reads metadata through stat, and
// Folder and InputFile own a descriptor that they close when destroyed or moved over. It also
// gives the online processor count, the XDG-style user folders, folder creation with missing
// parents, and file renames, copies, moves and removals. Each failed system call becomes an error
// naming the path through file_error_errno, or through file_error for std::filesystem codes. A
// test hook can fail InputFile::open with a chosen errno before the real open.
FileMetadata metadata_of(const struct stat& st) {
  FileMetadata meta;
  meta.size = static_cast<std::uint64_t>(st.st_size);
  meta.is_regular = S_ISREG(st.st_mode);
  // A time before 1970 leaves mtime_ns as FileMetadata sets it; e.g. tv_sec 2 and tv_nsec 5 give
  // 2000000005 nanoseconds.
  if (st.st_mtim.tv_sec >= 0) {
    meta.mtime_ns = static_cast<u128>(st.st_mtim.tv_sec) * 1'000'000'000u +
                    static_cast<u128>(st.st_mtim.tv_nsec);
  }
  return meta;
}

}  // namespace

Result<FileMetadata> file_metadata(const fs::path& path) {
  struct stat st;
  if (::stat(path.c_str(), &st) != 0) return file_error_errno(path, errno);
  return metadata_of(st);
}

Result<Folder> Folder::open(const fs::path& path) {
  // O_PATH makes a descriptor that can name entries for fstatat but cannot be read from.
  const int fd = ::open(path.c_str(), O_PATH | O_DIRECTORY | O_CLOEXEC);
  if (fd < 0) return file_error_errno(path, errno);
  return Folder(fd);
}

// The moved-from Folder holds -1, which the destructor and move assignment treat as nothing to
// close.
Folder::Folder(Folder&& other) noexcept : fd_(std::exchange(other.fd_, -1)) {}

Folder& Folder::operator=(Folder&& other) noexcept {
  if (this != &other) {
    if (fd_ >= 0) ::close(fd_);
    fd_ = std::exchange(other.fd_, -1);
  }
  return *this;
}

Folder::~Folder() {
  if (fd_ >= 0) ::close(fd_);
}

std::optional<FileMetadata> Folder::metadata(const std::string& relative) const {
  struct stat st;
  // relative resolves against this folder and links are followed; any failure, including a missing
  // entry, gives an empty optional.
  if (::fstatat(fd_, relative.c_str(), &st, 0) != 0) return std::nullopt;
  return metadata_of(st);
}

unsigned processor_count() {
  const long n = ::sysconf(_SC_NPROCESSORS_ONLN);
  // sysconf gives -1 when it cannot tell; that case, and 0, return 0.
  return n > 0 ? static_cast<unsigned>(n) : 0;
}

namespace {

// The flag keeps the hook's lock off the path of every open when no test has set one.
std::atomic<bool> g_open_hook_set{false};
std::mutex g_open_hook_mutex;
OpenFaultHook g_open_hook;

int injected_open_fault(const fs::path& path) {
  // The acquire load pairs with the release store in set_open_fault_hook, so opens skip the lock
  // whenever no hook is set.
  if (!g_open_hook_set.load(std::memory_order_acquire)) return 0;
  std::lock_guard lock(g_open_hook_mutex);
  // The hook may have been cleared between the flag check and the lock, hence the test; 0 lets the
  // open go ahead.
  return g_open_hook ? g_open_hook(path) : 0;
}

std::optional<fs::path> env_dir(const char* name) {
  const char* value = std::getenv(name);
  // Relative values are invalid under the XDG base-directory rules and are ignored.
  if (value == nullptr || value[0] != '/') return std::nullopt;
  return fs::path(value);
}

std::optional<fs::path> known_dir(const char* xdg_variable, const char* home_relative) {
  if (auto dir = env_dir(xdg_variable)) return dir;
  const char* home = std::getenv("HOME");
  // An unset or empty HOME gives no folder; e.g. with XDG_DATA_HOME unset and HOME=/home/u,
  // local_data_dir gives /home/u/.local/share.
  if (home == nullptr || home[0] == '\0') return std::nullopt;
  return fs::path(home) / home_relative;
}

// An empty error code is success; any other becomes an error naming path.
Status status_of(const fs::path& path, std::error_code ec) {
  if (ec) return file_error(path, ec);
  return {};
}

}  // namespace

void set_open_fault_hook(OpenFaultHook hook) {
  std::lock_guard lock(g_open_hook_mutex);
  g_open_hook = std::move(hook);
  // A null hook stores false, putting opens back on the lock-free path; release publishes the hook
  // before the flag.
  g_open_hook_set.store(static_cast<bool>(g_open_hook), std::memory_order_release);
}

Result<InputFile> InputFile::open(const fs::path& path) {
  // A nonzero errno from the test hook fails the open as the system would, before any descriptor
  // is made.
  if (const int err = injected_open_fault(path)) return file_error_errno(path, err);
  const int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
  if (fd < 0) return file_error_errno(path, errno);
  return InputFile(fd, path);
}

InputFile::InputFile(InputFile&& other) noexcept
    : fd_(std::exchange(other.fd_, -1)), path_(std::move(other.path_)) {}

InputFile& InputFile::operator=(InputFile&& other) noexcept {
  if (this != &other) {
    if (fd_ >= 0) ::close(fd_);
    // The old descriptor is closed first so it does not leak; the source is left at -1.
    fd_ = std::exchange(other.fd_, -1);
    path_ = std::move(other.path_);
  }
  return *this;
}

InputFile::~InputFile() {
  if (fd_ >= 0) ::close(fd_);
}

Result<std::size_t> InputFile::read(char* buffer, std::size_t size) {
  for (;;) {
    const ssize_t n = ::read(fd_, buffer, size);
    // 0 means end of file, or that size was 0; only EINTR is retried.
    if (n >= 0) return static_cast<std::size_t>(n);
    if (errno != EINTR) return file_error_errno(path_, errno);
  }
}

std::optional<fs::path> local_data_dir() {
  return known_dir("XDG_DATA_HOME", ".local/share");
}

std::optional<fs::path> config_dir() {
  return known_dir("XDG_CONFIG_HOME", ".config");
}

namespace {

// mkdir of `path` and its missing parents; 0 or the errno of the call that failed.
int make_dirs(const fs::path& path) {
  if (::mkdir(path.c_str(), 0777) == 0) return 0;
  int err = errno;
  if (err == ENOENT && path.has_relative_path() && path.parent_path() != path) {
    // For "a/b/c" with only "a" present: mkdir of "a/b/c" fails with ENOENT, the recursion makes
    // "a/b", then "a/b/c" is tried again.
    err = make_dirs(path.parent_path());
    if (err != 0) return err;
    if (::mkdir(path.c_str(), 0777) == 0) return 0;
    err = errno;
  }
  struct stat st;
  // EEXIST counts as success only when what exists is a folder (stat follows links), so a folder
  // made at the same moment elsewhere is fine.
  if (err == EEXIST && ::stat(path.c_str(), &st) == 0 && S_ISDIR(st.st_mode)) return 0;
  return err;
}

}  // namespace

Status create_dirs(const fs::path& path) {
  // A trailing separator names the same folder; mkdir of "a/b/" and "a/b" agree.
  const fs::path folder = path.has_filename() ? path : path.parent_path();
  // For "a/b/" the folder is "a/b"; an empty path gives an empty folder, which makes nothing and
  // succeeds.
  if (folder.empty()) return {};
  if (const int err = make_dirs(folder)) return file_error_errno(path, err);
  return {};
}

Status rename_replacing(const fs::path& from, const fs::path& to) {
  // rename replaces an existing file at to in one step; errors name to.
  if (::rename(from.c_str(), to.c_str()) != 0) return file_error_errno(to, errno);
  return {};
}

Status copy_replacing(const fs::path& from, const fs::path& to) {
  // The content goes into the File that create_temporary returns for to; an error making it or
  // copying into it returns before close.
  auto file = create_temporary(to);
  KVX_TRY(file);
  KVX_TRY(file->copy_from(from));
  // The close's Status is the result, so an error reported only at close still reaches the caller.
  return file->close();
}

Result<bool> move_or_copy(const fs::path& from, const fs::path& to) {
  // to is cleared first; only EXDEV (different file systems) falls back to a copy, which leaves
  // from in place and gives false, while true means renamed.
  KVX_TRY(clear_name(to));
  if (::rename(from.c_str(), to.c_str()) == 0) return true;
  if (errno != EXDEV) return file_error_errno(to, errno);
  KVX_TRY(copy_replacing(from, to));
  return false;
}

Status make_executable(const fs::path& path) {
  struct stat st;
  if (::stat(path.c_str(), &st) != 0) return file_error_errno(path, errno);
  const mode_t readable = st.st_mode & (S_IRUSR | S_IRGRP | S_IROTH);
  // Each read bit shifted right by 2 lands on the execute bit of the same class: 0644 has read
  // bits 0444, shifted 0111, giving 0755.
  if (::chmod(path.c_str(), (st.st_mode & 07777) | (readable >> 2)) != 0)
    return file_error_errno(path, errno);
  return {};
}

Status remove_file(const fs::path& path) {
  if (::unlink(path.c_str()) != 0) return file_error_errno(path, errno);
  return {};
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
  // A name with no ASCII letters, or a path that does not exist, gives false.
  if (!changed || ::lstat(path.c_str(), &named) != 0) return false;
  const fs::path probe = path.parent_path() / swapped;
  // True only if the case-swapped name reaches the same inode on the same device as the original.
  return ::lstat(probe.c_str(), &other) == 0 && other.st_dev == named.st_dev &&
         other.st_ino == named.st_ino;
}

Status remove_empty_folder(const fs::path& path) {
  if (::rmdir(path.c_str()) != 0) return file_error_errno(path, errno);
  return {};
}

Status remove_tree(const fs::path& path) {
  std::error_code ec;
  // remove_all removes the path and everything below it; a missing path is not an error, and a
  // failure is reported through ec instead of an exception.
  fs::remove_all(path, ec);
  return status_of(path, ec);
}

}  // namespace kvx
