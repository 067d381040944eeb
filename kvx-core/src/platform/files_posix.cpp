// Files on POSIX: open files, names of files, copies and renames.
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <memory>
#include <mutex>
#include <utility>

#include "handle_posix.hpp"
#include "kvx/fileio.hpp"
#include "kvx/platform.hpp"
#include "system_path.hpp"

namespace kvx {

namespace fs = std::filesystem;

// Wraps POSIX descriptors for the library's file and folder types. OsHandle owns a descriptor and
// closes it when destroyed or moved over. Every open goes through open_handle, which refuses a
// path holding a NUL, adds O_CLOEXEC and turns a failed call into an error naming the path. Name
// operations (clear, rename, copy, move, make executable) are written once against At, a folder
// descriptor plus a name: the free functions pass AT_FDCWD and the Folder methods pass their own
// descriptor. Copies go through copy_fd. A process-wide hook lets tests fail File::open and
// File::open_regular with a chosen errno.
OsHandle& OsHandle::operator=(OsHandle&& other) noexcept {
  if (this != &other) {
    // Closing the old descriptor before taking the other's keeps it from leaking, and the
    // self-check keeps a self-move from closing the descriptor it would then keep.
    if (is_open()) ::close(fd_of(*this));
    // The source is left holding kNone, so its own destructor closes nothing.
    value_ = std::exchange(other.value_, kNone);
  }
  return *this;
}

OsHandle::~OsHandle() {
  if (is_open()) ::close(fd_of(*this));
}

namespace {

// The flag keeps the hook's lock off the path of every open when no test has set one.
std::atomic<bool> g_open_hook_set{false};
// Guards g_open_hook; both set_open_fault_hook and injected_open_fault take it before touching the
// hook.
std::mutex g_open_hook_mutex;
OpenFaultHook g_open_hook;

int injected_open_fault(const fs::path& path) {
  // This acquire load pairs with the release store in set_open_fault_hook, so once the flag reads
  // true, the hook stored before it is visible.
  if (!g_open_hook_set.load(std::memory_order_acquire)) return 0;
  std::lock_guard lock(g_open_hook_mutex);
  // Returns the hook's errno for this path, or 0 to let the open go ahead; the hook may have been
  // cleared between the flag check and the lock, hence the test.
  return g_open_hook ? g_open_hook(path) : 0;
}

// An entry named by a folder's descriptor (AT_FDCWD: the working folder) and a name or path from
// it, with the path its errors name.
struct At {
  // AT_FDCWD or a folder descriptor owned elsewhere; At never closes it.
  int dir;
  // Borrowed from a path or string that must outlive the At; a relative name resolves against dir,
  // and an absolute one ignores it.
  const char* name;
  fs::path shown;
};

At at_path(const fs::path& path) {
  return {AT_FDCWD, path.c_str(), path};
}

// mode matters only when flags include O_CREAT; O_CLOEXEC keeps every descriptor made here out of
// programs started by exec.
Result<OsHandle> open_handle(const At& at, int flags, mode_t mode = 0) {
  // A NUL inside the path would cut the C string short and name a different file, so such paths
  // fail with EINVAL first.
  KVX_TRY(refuse_nul(at.shown));
  const int fd = ::openat(at.dir, at.name, flags | O_CLOEXEC, mode);
  if (fd < 0) return file_error_errno(at.shown, errno);
  return OsHandleAccess::adopt(fd);
}

Result<OsHandle> open_handle(const fs::path& path, int flags, mode_t mode = 0) {
  return open_handle(at_path(path), flags, mode);
}

// Copies the rest of `in` to `out` with read and write; returns 0 or the errno of the failure.
int copy_by_reading(int in, int out) {
  // Reads 1 << 20 bytes (1 MiB) at a time; make_unique_for_overwrite skips zeroing, since read
  // fills each byte before it is written out.
  constexpr std::size_t kBuffer = 1 << 20;
  const auto buffer = std::make_unique_for_overwrite<char[]>(kBuffer);
  for (;;) {
    const ssize_t n = ::read(in, buffer.get(), kBuffer);
    // EINTR repeats the same read; any other failure ends the copy with its errno, and a read of 0
    // means the input is used up.
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) return errno;
    if (n == 0) return 0;
    // Loops over short writes until all n bytes are out; a write of 0 with bytes left is reported
    // as EIO, so the loop cannot spin forever.
    for (ssize_t at = 0; at < n;) {
      const ssize_t w = ::write(out, buffer.get() + at, static_cast<std::size_t>(n - at));
      if (w < 0 && errno == EINTR) continue;
      if (w < 0) return errno;
      if (w == 0) return EIO;
      at += w;
    }
  }
}

// Copies the rest of `in` to `out` inside the kernel where it can, else by reading.
int copy_fd(int in, int out) {
  // Asks for up to 2^30 bytes per call; the kernel may copy less, so the loop repeats until a call
  // returns 0 at the end of the input.
  constexpr std::size_t kChunk = std::size_t{1} << 30;
  for (;;) {
    // Null offsets make the kernel use and advance each descriptor's own file offset, so the copy
    // starts where in stands and writes at out's current position.
    const ssize_t n = ::copy_file_range(in, nullptr, out, nullptr, kChunk, 0);
    if (n > 0) continue;
    if (n == 0) return 0;
    if (errno == EINTR) continue;
    // Not offered between these two files: the offsets stand where the kernel left them.
    if (errno == EXDEV || errno == ENOSYS || errno == EINVAL || errno == EOPNOTSUPP)
      return copy_by_reading(in, out);
    // Any other failure, such as EIO or ENOSPC, ends the copy with its errno.
    return errno;
  }
}

}  // namespace

// Called before each call that takes a path, so a path with an embedded NUL fails with EINVAL
// naming it.
Status refuse_nul(const fs::path& path) {
  if (holds_nul(path)) return file_error_errno(path, EINVAL);
  return {};
}

void set_open_fault_hook(OpenFaultHook hook) {
  std::lock_guard lock(g_open_hook_mutex);
  g_open_hook = std::move(hook);
  // Storing a null hook sets the flag to false, which puts every open back on the lock-free path;
  // release publishes the hook before the flag.
  g_open_hook_set.store(static_cast<bool>(g_open_hook), std::memory_order_release);
}

Result<File> File::open(const fs::path& path) {
  // A nonzero errno from the test hook fails the open just as the system would, before any
  // descriptor is made.
  if (const int err = injected_open_fault(path)) return file_error_errno(path, err);
  auto handle = open_handle(path, O_RDONLY);
  KVX_TRY(handle);
  return File(std::move(*handle), path);
}

Result<File> File::open_regular(const fs::path& path) {
  if (const int err = injected_open_fault(path)) return file_error_errno(path, err);
  // O_NONBLOCK keeps the open of a FIFO with no writer from hanging; the type checks below then
  // refuse the FIFO.
  auto handle = open_handle(path, O_RDONLY | O_NONBLOCK);
  KVX_TRY(handle);
  const int fd = fd_of(*handle);
  struct stat st;
  if (::fstat(fd, &st) != 0) return file_error_errno(path, errno);
  // Folders get EISDIR, while FIFOs, devices and sockets get a "not a regular file" error; the
  // handle closes itself on each early return.
  if (S_ISDIR(st.st_mode)) return file_error_errno(path, EISDIR);
  if (!S_ISREG(st.st_mode)) return CoreError::file(display_path(path), "not a regular file");
  // Reads of a regular file block on the disk as they should; the flag only guarded the open.
  const int flags = ::fcntl(fd, F_GETFL);
  // Clears only O_NONBLOCK and keeps the other status flags.
  if (flags < 0 || ::fcntl(fd, F_SETFL, flags & ~O_NONBLOCK) != 0)
    return file_error_errno(path, errno);
  return File(std::move(*handle), path);
}

Result<File> File::create(const fs::path& path, unsigned mode) {
  // An existing file is cut to length 0; mode applies only when the file is new, and the umask
  // still trims it.
  auto handle = open_handle(path, O_WRONLY | O_CREAT | O_TRUNC, static_cast<mode_t>(mode));
  KVX_TRY(handle);
  return File(std::move(*handle), path);
}

namespace {

Result<OsHandle> create_new_handle(const At& at) {
  // O_EXCL with O_CREAT fails with EEXIST if anything, even a dangling symbolic link, already has
  // the name, so the file returned is always one this call made.
  return open_handle(at, O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW, 0644);
}

}  // namespace

Result<File> File::create_new(const fs::path& path) {
  auto handle = create_new_handle(at_path(path));
  KVX_TRY(handle);
  return File(std::move(*handle), path);
}

Result<File> File::open_finished(const fs::path& path) {
  // O_NOFOLLOW makes the open fail when the last component is a symbolic link.
  auto handle = open_handle(path, O_RDONLY | O_NOFOLLOW);
  KVX_TRY(handle);
  return File(std::move(*handle), path);
}

Result<std::optional<File>> File::open_for_writing_in_place(const fs::path& path) {
  KVX_TRY(refuse_nul(path));
  // Non-blocking, so a pipe without a reader answers at once instead of holding the caller.
  const int fd = ::open(path.c_str(), O_WRONLY | O_NOCTTY | O_NONBLOCK | O_CLOEXEC);
  // A missing file gives an empty optional rather than an error, so the caller can tell "nothing
  // there" from a failed open.
  if (fd < 0 && errno == ENOENT) return std::optional<File>();
  if (fd < 0) return file_error_errno(path, errno);
  // The descriptor is wrapped before the fcntl calls, so an early return below closes it.
  File file(OsHandleAccess::adopt(fd), path);
  // Writes block as they should; the flag only guarded the open.
  const int flags = ::fcntl(fd, F_GETFL);
  if (flags < 0 || ::fcntl(fd, F_SETFL, flags & ~O_NONBLOCK) != 0)
    return file_error_errno(path, errno);
  return std::optional<File>(std::move(file));
}

Result<std::uint64_t> File::size() const {
  struct stat st;
  if (::fstat(fd_of(handle_), &st) != 0) return file_error_errno(path_, errno);
  // Uses fstat on the descriptor, so the size is that of the open file even if its name now points
  // elsewhere.
  return static_cast<std::uint64_t>(st.st_size);
}

Result<std::size_t> File::read(char* buffer, std::size_t size) {
  for (;;) {
    const ssize_t n = ::read(fd_of(handle_), buffer, size);
    // 0 means end of file, or that size was 0; only EINTR is retried.
    if (n >= 0) return static_cast<std::size_t>(n);
    if (errno != EINTR) return file_error_errno(path_, errno);
  }
}

Result<std::size_t> File::write_some(const char* data, std::size_t size) {
  for (;;) {
    const ssize_t n = ::write(fd_of(handle_), data, size);
    // A write of 0 counts only when 0 bytes were asked for; otherwise it is an error, so write_all
    // cannot loop without progress.
    if (n > 0 || (n == 0 && size == 0)) return static_cast<std::size_t>(n);
    if (n == 0) return CoreError::file(display_path(path_), "failed to write whole buffer");
    if (errno != EINTR) return file_error_errno(path_, errno);
  }
}

// Advances past each partial write until every byte is out; at the first error it stops, and the
// bytes before it stay written.
Status File::write_all(const char* data, std::size_t size) {
  while (size > 0) {
    auto n = write_some(data, size);
    KVX_TRY(n);
    data += *n;
    size -= *n;
  }
  return {};
}

Status File::write_all_at(const char* data, std::size_t size, std::uint64_t offset) const {
  while (size > 0) {
    // pwrite leaves the descriptor's file offset alone, which lets the method be const; the offset
    // is advanced here by hand, e.g. 4096 bytes written as 3000 then 1096 go to offset, then
    // offset + 3000.
    const ssize_t n = ::pwrite(fd_of(handle_), data, size, static_cast<off_t>(offset));
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) return file_error_errno(path_, errno);
    if (n == 0) return CoreError::file(display_path(path_), "failed to write whole buffer");
    data += n;
    size -= static_cast<std::size_t>(n);
    offset += static_cast<std::uint64_t>(n);
  }
  return {};
}

namespace {

// Appends the content of the file `source` to `out`; errors name `shown`.
Status append_file(const fs::path& source, int out, const fs::path& shown) {
  // Errors, including a NUL in source, name shown rather than source.
  if (holds_nul(source)) return file_error_errno(shown, EINVAL);
  // The copy writes at out's current offset, so it appends only when out stands at its end.
  const int in = ::open(source.c_str(), O_RDONLY | O_CLOEXEC);
  if (in < 0) return file_error_errno(shown, errno);
  const int err = copy_fd(in, out);
  ::close(in);
  if (err != 0) return file_error_errno(shown, err);
  return {};
}

}  // namespace

Status File::copy_from(const fs::path& source) {
  // Even a failure to open source is reported with this file's path.
  return append_file(source, fd_of(handle_), path_);
}

Status File::set_mode(unsigned mode) {
  if (::fchmod(fd_of(handle_), static_cast<mode_t>(mode)) != 0)
    return file_error_errno(path_, errno);
  return {};
}

Status File::truncate(std::uint64_t size) {
  if (::ftruncate(fd_of(handle_), static_cast<off_t>(size)) != 0)
    return file_error_errno(path_, errno);
  return {};
}

Status File::sync() {
  if (::fsync(fd_of(handle_)) != 0) return file_error_errno(path_, errno);
  return {};
}

Status File::close() {
  // Closing twice is a no-op, because the first close leaves the handle empty.
  if (!handle_.is_open()) return {};
  // release empties the handle before close runs, so even when close reports an error the
  // destructor will not close the descriptor again.
  if (::close(OsHandleAccess::release(handle_)) != 0) return file_error_errno(path_, errno);
  return {};
}

namespace {

Status clear_at(const At& at) {
  KVX_TRY(refuse_nul(at.shown));
  // ENOENT counts as success, so clearing a name that is already gone is not an error.
  if (::unlinkat(at.dir, at.name, 0) == 0 || errno == ENOENT) return {};
  // On Linux, unlinkat on a folder fails with EISDIR; the retry with AT_REMOVEDIR removes it only
  // if it is empty.
  if (errno == EISDIR && ::unlinkat(at.dir, at.name, AT_REMOVEDIR) == 0) return {};
  return file_error_errno(at.shown, errno);
}

Status rename_at(const At& from, const At& to) {
  // Errors, including a NUL in either path, name the destination.
  if (holds_nul(from.shown) || holds_nul(to.shown)) return file_error_errno(to.shown, EINVAL);
  // renameat replaces an existing file at to in one step, so to names either the old file or the
  // new one at every moment.
  if (::renameat(from.dir, from.name, to.dir, to.name) != 0)
    return file_error_errno(to.shown, errno);
  return {};
}

// The entry `to` made a new file holding a copy of `from`, as create_temporary makes one.
Status copy_replacing_at(const fs::path& from, const At& to) {
  if (holds_nul(from)) return file_error_errno(to.shown, EINVAL);
  // Clearing first lets create_new_handle's O_EXCL succeed; a file or an empty folder at to is
  // removed.
  KVX_TRY(clear_at(to));
  auto out = create_new_handle(to);
  KVX_TRY(out);
  // If the copy fails, the partly written file stays at to and its handle closes on return.
  KVX_TRY(append_file(from, fd_of(*out), to.shown));
  // The close is checked, so an error the system reports only at close is still returned.
  if (::close(OsHandleAccess::release(*out)) != 0) return file_error_errno(to.shown, errno);
  return {};
}

Result<bool> move_or_copy_at(const fs::path& from, const At& to) {
  if (holds_nul(from)) return file_error_errno(to.shown, EINVAL);
  // to is cleared before the rename too, so a rename and a copy start from the same empty name.
  KVX_TRY(clear_at(to));
  if (::renameat(AT_FDCWD, from.c_str(), to.dir, to.name) == 0) return true;
  // Only EXDEV (from and to on different file systems) falls back to copying; from then stays in
  // place and the result is false, while true means it was renamed.
  if (errno != EXDEV) return file_error_errno(to.shown, errno);
  KVX_TRY(copy_replacing_at(from, to));
  return false;
}

Status make_executable_at(const At& at) {
  KVX_TRY(refuse_nul(at.shown));
  struct stat st;
  // The flag 0 makes fstatat follow a symbolic link, so the mode read and set is that of its
  // target.
  if (::fstatat(at.dir, at.name, &st, 0) != 0) return file_error_errno(at.shown, errno);
  const mode_t readable = st.st_mode & (S_IRUSR | S_IRGRP | S_IROTH);
  // Each read bit shifted right by 2 lands on the execute bit of the same class: mode 0644 has
  // read bits 0444, shifted 0111, giving 0755; & 07777 keeps the permission and
  // setuid/setgid/sticky bits and drops the file type.
  if (::fchmodat(at.dir, at.name, (st.st_mode & 07777) | (readable >> 2), 0) != 0)
    return file_error_errno(at.shown, errno);
  return {};
}

}  // namespace

Status clear_name(const fs::path& path) {
  return clear_at(at_path(path));
}

void clear_name_quietly(const fs::path& path) {
  // The Status is discarded; the name is gone or stays, and no error reaches the caller.
  static_cast<void>(clear_name(path));
}

Status rename_replacing(const fs::path& from, const fs::path& to) {
  return rename_at(at_path(from), at_path(to));
}

Status copy_replacing(const fs::path& from, const fs::path& to) {
  return copy_replacing_at(from, at_path(to));
}

Result<bool> move_or_copy(const fs::path& from, const fs::path& to) {
  return move_or_copy_at(from, at_path(to));
}

bool refused_for_permission(const CoreError& error) {
  // The error keeps only the system's text, made by os_error_text from the code.
  for (const int code : {EACCES, EPERM, EROFS}) {
    // Compares the stored text with os_error_text of each code in turn, so an error made from
    // EACCES, EPERM or EROFS matches.
    if (error.os_error() == os_error_text(code)) return true;
  }
  return false;
}

Status make_executable(const fs::path& path) {
  return make_executable_at(at_path(path));
}

Status remove_file(const fs::path& path) {
  KVX_TRY(refuse_nul(path));
  if (::unlink(path.c_str()) != 0) return file_error_errno(path, errno);
  return {};
}

void Folder::clear_name_quietly(const std::string& name) const {
  // The name resolves against this folder's descriptor; path_of(name) is only the path that errors
  // show.
  static_cast<void>(clear_at({fd_of(handle_), name.c_str(), path_of(name)}));
}

Status Folder::copy_replacing(const fs::path& from, const std::string& to) const {
  return copy_replacing_at(from, {fd_of(handle_), to.c_str(), path_of(to)});
}

Result<bool> Folder::move_or_copy(const fs::path& from, const std::string& to) const {
  return move_or_copy_at(from, {fd_of(handle_), to.c_str(), path_of(to)});
}

Status Folder::make_executable(const std::string& name) const {
  return make_executable_at({fd_of(handle_), name.c_str(), path_of(name)});
}

Status Folder::rename_replacing(const std::string& from, const std::string& to) const {
  // Both names resolve against this folder, so the rename stays inside it.
  return rename_at({fd_of(handle_), from.c_str(), path_of(from)},
                   {fd_of(handle_), to.c_str(), path_of(to)});
}

Status Folder::rename_out(const std::string& from, const fs::path& to) const {
  // from resolves against this folder; to is taken from the working folder unless it is absolute.
  return rename_at({fd_of(handle_), from.c_str(), path_of(from)}, at_path(to));
}

}  // namespace kvx
