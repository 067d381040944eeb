// HashingWriter: a buffered writer that hashes and counts exactly the bytes handed to its file.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

#include "kvx/digest.hpp"
#include "kvx/output_file.hpp"

namespace kvx {

class HashingWriter {
 public:
  static constexpr std::size_t kBufferSize = 8192;

  explicit HashingWriter(OutputFile file) : file_(std::move(file)) { buffer_.reserve(kBufferSize); }

  // Writes all of `data` (buffered); the digest and the count cover it once it returns.
  Status write(const char* data, std::size_t size);
  // Writes the buffered bytes out to the file.
  Status flush();

  std::uint64_t count() const { return count_; }
  // The digest text of everything written; call once, after flush().
  std::string finish_hex() { return sha_.finish_hex(); }

  OutputFile& file() { return file_; }

 private:
  // Accepts a leading part of `data`, as a buffered writer does, and returns its length.
  Result<std::size_t> write_some(const char* data, std::size_t size);

  OutputFile file_;
  std::vector<char> buffer_;
  Sha256 sha_;
  std::uint64_t count_ = 0;
};

}  // namespace kvx
