// The operating-system layer of the core: the one place that knows the OS (posix.cpp here; a
// win32 version sits beside it). Paths are std::filesystem paths; every failure is a `File` error
// naming the path documented below, with the system's error text.
#pragma once

#include <cstddef>
#include <cstdint>
#include <filesystem>
#include <functional>
#include <optional>
#include <string>

#include "kvx/error.hpp"
#include "kvx/integers.hpp"

namespace kvx {

// What the core reads of a file, links followed.
struct FileMetadata {
  std::uint64_t size = 0;
  // False for a folder, a device, a socket and the like.
  bool is_regular = false;
  // Last modification as nanoseconds since 1970-01-01 00:00 UTC; 0 for a time before 1970.
  u128 mtime_ns = 0;
};

// Metadata of `path`, following links; a dangling link fails.
Result<FileMetadata> file_metadata(const std::filesystem::path& path);

// A folder held open for metadata reads of paths below it: each read walks only the relative
// path, not the folder's own path again. Move-only; closes on destruction.
class Folder {
 public:
  // Errors name `path`.
  static Result<Folder> open(const std::filesystem::path& path);

  Folder(Folder&& other) noexcept;
  Folder& operator=(Folder&& other) noexcept;
  Folder(const Folder&) = delete;
  Folder& operator=(const Folder&) = delete;
  ~Folder();

  // Metadata of `relative` ('/'-separated, below the folder), following links as file_metadata
  // does; nothing when it cannot be read.
  std::optional<FileMetadata> metadata(const std::string& relative) const;

 private:
  explicit Folder(int fd) : fd_(fd) {}

  int fd_ = -1;
};

// Processors the system reports online; 0 when the count cannot be read.
unsigned processor_count();

// A file opened for reading. Move-only; closes on destruction.
class InputFile {
 public:
  static Result<InputFile> open(const std::filesystem::path& path);

  InputFile(InputFile&& other) noexcept;
  InputFile& operator=(InputFile&& other) noexcept;
  InputFile(const InputFile&) = delete;
  InputFile& operator=(const InputFile&) = delete;
  ~InputFile();

  // Reads up to `size` bytes; 0 at end of file. Interrupted reads are retried.
  Result<std::size_t> read(char* buffer, std::size_t size);

  const std::filesystem::path& path() const { return path_; }

 private:
  InputFile(int fd, std::filesystem::path path) : fd_(fd), path_(std::move(path)) {}

  int fd_ = -1;
  std::filesystem::path path_;
};

// Test hook: while set, `InputFile::open` asks it first and fails with the errno it returns
// (0 opens normally). Tests run as root, where permissions alone cannot make an open fail.
using OpenFaultHook = std::function<int(const std::filesystem::path&)>;
void set_open_fault_hook(OpenFaultHook hook);  // an empty hook removes it

// Per-user folder of local application data ($XDG_DATA_HOME, else $HOME/.local/share).
std::optional<std::filesystem::path> local_data_dir();
// Per-user configuration folder ($XDG_CONFIG_HOME, else $HOME/.config).
std::optional<std::filesystem::path> config_dir();

// Creates `path` and every missing parent with the system's own calls; an existing folder (or a
// link to one) is success, anything else of that name fails with "File exists". Errors name `path`.
Status create_dirs(const std::filesystem::path& path);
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
// Whether names on the file system of `path` (an existing entry) ignore letter case: `path` is
// looked up with the letters of its last name in the other case.
bool names_ignore_case(const std::filesystem::path& path);
// Removes the empty folder `path`. Errors name `path`.
Status remove_empty_folder(const std::filesystem::path& path);
// Removes `path` and everything below it; a missing `path` is success. Errors name `path`.
Status remove_tree(const std::filesystem::path& path);

}  // namespace kvx
