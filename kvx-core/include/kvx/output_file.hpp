// A file opened for writing: the streaming counterpart of `InputFile` (platform.hpp), used where
// a file is written piece by piece (blob transfers and decoding).
#pragma once

#include <cstddef>
#include <filesystem>

#include "kvx/error.hpp"

namespace kvx {

class OutputFile {
 public:
  // Creates `path` or truncates an existing file. Errors name `path`.
  static Result<OutputFile> create(const std::filesystem::path& path);
  // Creates `path` as a new regular file: fails when any entry has that name, a link included
  // (use `create_temporary` in fileio.hpp, which clears the name first). Errors name `path`.
  static Result<OutputFile> create_new(const std::filesystem::path& path);

  OutputFile(OutputFile&& other) noexcept;
  OutputFile& operator=(OutputFile&& other) noexcept;
  OutputFile(const OutputFile&) = delete;
  OutputFile& operator=(const OutputFile&) = delete;
  ~OutputFile();

  // Writes a leading part of `data` (at least one byte when `size` > 0) and returns its length.
  // Interrupted writes are retried; a write that accepts nothing is an error. Errors name path().
  Result<std::size_t> write_some(const char* data, std::size_t size);
  // Writes all of `data`.
  Status write_all(const char* data, std::size_t size);
  // Appends the whole content of the file `source`, copied by the system. Errors name path().
  Status copy_from(const std::filesystem::path& source);
  // Sets the file's permission bits to exactly `mode`. Errors name path().
  Status set_mode(unsigned mode);
  // Waits until the system has written the file's data to its disk.
  Status sync();
  // Closes the file now, reporting a failure the system reports only at closing.
  Status close();

  const std::filesystem::path& path() const { return path_; }

 private:
  OutputFile(int fd, std::filesystem::path path) : fd_(fd), path_(std::move(path)) {}

  int fd_ = -1;
  std::filesystem::path path_;
};

}  // namespace kvx
