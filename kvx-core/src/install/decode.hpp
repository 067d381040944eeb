// Decoding a transferred blob: zstd-decoded or copied into a new file, hashed while written.
#pragma once

#include <cstdint>
#include <filesystem>
#include <string>
#include <string_view>

#include "kvx/error.hpp"

namespace kvx {

struct DecodedBlob {
  std::string sha256;      // digest text of the decoded bytes
  std::uint64_t size = 0;  // decoded byte count
  // The input decodes to more than the allowed size: decoding stopped there, `sha256` is empty
  // and `size` is past the limit.
  bool oversize = false;
};

// Decodes `part` into `decoded` (created or truncated): zstd frames one behind the other when
// `enc` is "zstd", a plain copy otherwise. Stops once the output would pass `max_size` bytes, so
// a small blob cannot fill the disk. Both files stay on disk on every outcome.
// Errors: `File` for `part` (open) or `decoded` (create, last write); `BadData`
// "corrupt download {part}: {}" for a failure while reading, decoding or writing.
Result<DecodedBlob> decode_blob(const std::filesystem::path& part,
                                const std::filesystem::path& decoded, std::string_view enc,
                                std::uint64_t max_size);

}  // namespace kvx
