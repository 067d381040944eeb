// The operating-system layer of the core: the one place that knows the OS (one
// src/platform/<area>_posix.cpp per area here; a win32 file per area takes their place on
// Windows). Paths are std::filesystem paths; every failure is a `File` error naming the path
// documented below, with the system's error text.
#pragma once

#include <cstddef>
#include <cstdint>
#include <filesystem>
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <system_error>
#include <vector>

#include "kvx/error.hpp"
#include "kvx/integers.hpp"

namespace kvx {

// "<system message> (os error <code>)".
std::string os_error_text(int code);

// `File` for an operating-system error `ec` on `path`.
CoreError file_error(const std::filesystem::path& path, std::error_code ec);
// `File` with errno.
CoreError file_error_errno(const std::filesystem::path& path, int err);

// The system's handle of an open file or folder. What it holds is known only to the platform
// files (a descriptor here, a HANDLE on Windows). Move-only; closes on destruction.
class OsHandle {
 public:
  OsHandle() = default;
  OsHandle(OsHandle&& other) noexcept : value_(other.value_) { other.value_ = kNone; }
  OsHandle& operator=(OsHandle&& other) noexcept;
  OsHandle(const OsHandle&) = delete;
  OsHandle& operator=(const OsHandle&) = delete;
  ~OsHandle();

  bool is_open() const { return value_ != kNone; }

 private:
  friend struct OsHandleAccess;  // the platform files' own view of the value
  static constexpr std::intptr_t kNone = -1;
  std::intptr_t value_ = kNone;
};

// What the core reads of a file.
struct FileMetadata {
  std::uint64_t size = 0;
  // False for a folder, a device, a socket, a link read as itself and the like.
  bool is_regular = false;
  // Permission bits (0 where files carry none).
  unsigned mode = 0;
  // Names the file has (hard links); 1 where the file system keeps no count.
  std::uint64_t links = 1;
  // Last modification as nanoseconds since 1970-01-01 00:00 UTC; 0 for a time before 1970.
  u128 mtime_ns = 0;
};

// Metadata of `path`, following links; a dangling link fails.
Result<FileMetadata> file_metadata(const std::filesystem::path& path);
// Metadata of the entry `path` itself: a link is not followed.
Result<FileMetadata> link_metadata(const std::filesystem::path& path);

// An open file, read or written piece by piece. Move-only; closes on destruction. Errors name
// path().
class File {
 public:
  // Opens `path` for reading.
  static Result<File> open(const std::filesystem::path& path);
  // Opens `path` for reading only when it is a regular file once links are followed; the open
  // never waits (a FIFO at the name cannot hang it). A folder fails as reading one does ("Is a
  // directory"), any other kind with "not a regular file".
  static Result<File> open_regular(const std::filesystem::path& path);
  // Creates `path` or truncates an existing file, for writing; a new file gets `mode` less the
  // process's mask.
  static Result<File> create(const std::filesystem::path& path, unsigned mode = 0644);
  // Creates `path` as a new regular file for writing: fails when any entry has that name, a link
  // included (use `create_temporary` in fileio.hpp, which clears the name first).
  static Result<File> create_new(const std::filesystem::path& path);
  // Opens the existing regular file `path` (never through a link) to change its mode and flush
  // it, as a finished temporary is before it is renamed into place.
  static Result<File> open_finished(const std::filesystem::path& path);
  // Opens whatever file is at `path` (following links) for writing in place, as an in-place write
  // would: no creation, no truncation, no wait for a reader of a pipe (one without a reader fails
  // at once). Nothing when no file is there, a dangling link included; the open's own error when
  // this process may not write what is there.
  static Result<std::optional<File>> open_for_writing_in_place(const std::filesystem::path& path);

  // The file's size now.
  Result<std::uint64_t> size() const;
  // What the open file is now (a regular file, a device, ...).
  Result<FileMetadata> metadata() const;
  // Reads up to `size` bytes; 0 at end of file. Interrupted reads are retried.
  Result<std::size_t> read(char* buffer, std::size_t size);
  // Writes a leading part of `data` (at least one byte when `size` > 0) and returns its length.
  // Interrupted writes are retried; a write that accepts nothing is an error.
  Result<std::size_t> write_some(const char* data, std::size_t size);
  // Writes all of `data`.
  Status write_all(const char* data, std::size_t size);
  // Writes all of `data` at `offset` without moving the file position; several threads may
  // write different ranges of one file at once.
  Status write_all_at(const char* data, std::size_t size, std::uint64_t offset) const;
  // Appends the whole content of the file `source`, copied by the system.
  Status copy_from(const std::filesystem::path& source);
  // Sets the file's permission bits to exactly `mode`.
  Status set_mode(unsigned mode);
  // Cuts the file to `size` bytes.
  Status truncate(std::uint64_t size);
  // Waits until the system has written the file's data to its disk.
  Status sync();
  // Closes the file now, reporting a failure the system reports only at closing.
  Status close();

  const std::filesystem::path& path() const { return path_; }

 private:
  File(OsHandle handle, std::filesystem::path path)
      : handle_(std::move(handle)), path_(std::move(path)) {}

  OsHandle handle_;
  std::filesystem::path path_;
};

// A folder held open for metadata reads of paths below it, and for making, renaming and removing
// its own entries by name: each call walks only the relative path or the name, not the folder's
// own path again, so it works where the whole path would pass the system's length limit (the
// temporary beside a file whose path is near it). Move-only; closes on destruction. Errors name
// the folder's path joined with the name, as the path-taking functions below name their paths.
class Folder {
 public:
  // Errors name `path`.
  static Result<Folder> open(const std::filesystem::path& path);

  // Metadata of `relative` ('/'-separated, below the folder), following links as file_metadata
  // does; nothing when it cannot be read.
  std::optional<FileMetadata> metadata(const std::string& relative) const;

  // As the path-taking functions of the same names, for the entries of this folder.
  void clear_name_quietly(const std::string& name) const;
  Status copy_replacing(const std::filesystem::path& from, const std::string& to) const;
  Result<bool> move_or_copy(const std::filesystem::path& from, const std::string& to) const;
  Status make_executable(const std::string& name) const;
  // Renames the entry `from` to `to`, both in this folder, replacing a file at `to`.
  Status rename_replacing(const std::string& from, const std::string& to) const;
  // Renames the entry `from` of this folder to the path `to`, replacing a file there.
  Status rename_out(const std::string& from, const std::filesystem::path& to) const;

  // The folder's path joined with `name`: the path the errors name.
  std::filesystem::path path_of(const std::string& name) const { return path_ / name; }

 private:
  Folder(OsHandle handle, std::filesystem::path path)
      : handle_(std::move(handle)), path_(std::move(path)) {}

  OsHandle handle_;
  std::filesystem::path path_;
};

// Test hook: while set, `File::open` asks it first and fails with the errno it returns
// (0 opens normally). Tests run as root, where permissions alone cannot make an open fail.
using OpenFaultHook = std::function<int(const std::filesystem::path&)>;
void set_open_fault_hook(OpenFaultHook hook);  // an empty hook removes it

// Removes whatever entry has the name `path` (a file, a link, an empty folder) without following
// it; a missing entry is success. Errors name `path`.
Status clear_name(const std::filesystem::path& path);
// As clear_name, for a leftover whose removal may fail without harm: the failure is ignored.
void clear_name_quietly(const std::filesystem::path& path);
// Renames `from` to `to`, replacing a file at `to`. Errors name `to`.
Status rename_replacing(const std::filesystem::path& from, const std::filesystem::path& to);
// Copies the content of `from` into `to`, made a new file by `create_temporary` (fileio.hpp):
// whatever entry had that name is replaced, never followed. Errors name `to`.
Status copy_replacing(const std::filesystem::path& from, const std::filesystem::path& to);
// Moves the file `from` to `to` by a rename, clearing the name `to` first (never following it);
// where the two lie on different file systems it copies as `copy_replacing` does and `from`
// stays. True when moved. Errors name `to`.
Result<bool> move_or_copy(const std::filesystem::path& from, const std::filesystem::path& to);
// Lets the file be run: adds an execute bit wherever a read bit is set (nothing to do where files
// carry no such bit). Errors name `path`.
Status make_executable(const std::filesystem::path& path);
// Removes the file (or link) `path`. Errors name `path`.
Status remove_file(const std::filesystem::path& path);
// Whether the `File` error `error` is the system's refusal of a new entry or a rename for want of
// permission: no write or search right in the folder, a read-only file system, an immutable
// folder.
bool refused_for_permission(const CoreError& error);
// Whether names on the file system of `path` (an existing entry) ignore letter case: `path` is
// looked up with the letters of its last name in the other case.
bool names_ignore_case(const std::filesystem::path& path);

// Creates `path` and every missing parent with the system's own calls; an existing folder (or a
// link to one) is success, anything else of that name fails with "File exists". Errors name `path`.
Status create_dirs(const std::filesystem::path& path);
// The longest file name, in bytes, that the folder `path` takes; 255 where it cannot be read.
std::size_t name_limit(const std::filesystem::path& path);
// Removes the empty folder `path`. Errors name `path`.
Status remove_empty_folder(const std::filesystem::path& path);
// Removes `path` and everything below it; a missing `path` is success. Errors name `path`.
Status remove_tree(const std::filesystem::path& path);
// Makes the entries renamed into the folder `path` durable; a folder that cannot be opened is
// left as it is.
void sync_folder(const std::filesystem::path& path);

// Per-user folder of local application data ($XDG_DATA_HOME, else $HOME/.local/share).
std::optional<std::filesystem::path> local_data_dir();
// Per-user configuration folder ($XDG_CONFIG_HOME, else $HOME/.config).
std::optional<std::filesystem::path> config_dir();

// Processors the calling thread may run on (its affinity mask), else those the system reports
// online; 0 when neither can be read.
unsigned processor_count();
// Runs `body` on a new thread with a stack of `stack_bytes` and waits for it to end. The failure
// is the system's error text when no such thread can be made.
Result<void, Failure> run_on_own_thread(std::size_t stack_bytes, const std::function<void()>& body);

// Starts the program `relative`, a path below `working_dir`, with no arguments but its own path,
// in `working_dir` ("": this process's working folder), with this process's environment and
// standard streams and no other descriptor, with every signal at its default disposition and none
// blocked; nothing waits for it. The child is reaped in the background when it ends, so it leaves
// no zombie. The child enters `working_dir` and starts `relative` from there, so the start needs no
// longer a path than `working_dir` itself. Errors name the program `working_dir / relative`, whose
// absolute form (against this process's working folder) is the child's first argument.
Status start_detached_process(const std::filesystem::path& working_dir,
                              const std::filesystem::path& relative);
// The program file this process runs, resolved now (once the file is replaced the system names
// the deleted one); empty when it cannot be resolved.
std::filesystem::path running_program_file();
// The arguments this process was started with, its program first.
Result<std::vector<std::string>> own_arguments();
// Starts `program` with `args` (its program name first) in a session of its own, with the
// launcher's environment, default signal handling and only the standard streams of the launcher's
// descriptors, so that it outlives this process and holds nothing of it. Reaped in the background
// should it end first. A failure is `File` for `program` with the system's error.
Status start_session_process(const std::filesystem::path& program,
                             const std::vector<std::string>& args);

// Whether `text` matches the shell wildcard `pattern` (`*`, `?`, `[...]`, backslash escapes).
bool matches_wildcard(const std::string& pattern, std::string_view text);

}  // namespace kvx
