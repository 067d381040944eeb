#include "install/hashing_writer.hpp"

#include <cstring>

namespace kvx {

Result<std::size_t> HashingWriter::write_some(const char* data, std::size_t size) {
  if (buffer_.size() + size > kBufferSize) KVX_TRY(flush());
  std::size_t accepted;
  if (size >= kBufferSize) {
    // Too large to buffer: straight to the file, which may take only a part.
    auto n = file_.write_some(data, size);
    KVX_TRY(n);
    accepted = *n;
  } else {
    buffer_.insert(buffer_.end(), data, data + size);
    accepted = size;
  }
  sha_.update(data, accepted);
  count_ += accepted;
  return accepted;
}

Status HashingWriter::write(const char* data, std::size_t size) {
  while (size > 0) {
    auto n = write_some(data, size);
    KVX_TRY(n);
    data += *n;
    size -= *n;
  }
  return {};
}

Status HashingWriter::flush() {
  if (buffer_.empty()) return {};
  KVX_TRY(file_.write_all(buffer_.data(), buffer_.size()));
  buffer_.clear();
  return {};
}

}  // namespace kvx
