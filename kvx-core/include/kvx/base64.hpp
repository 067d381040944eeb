// Strict standard base64 (RFC 4648 alphabet, '=' padding).
#pragma once

#include <cstdint>
#include <optional>
#include <string_view>
#include <vector>

namespace kvx {

// The bytes of `text` when it is canonical standard base64: padding present and minimal, unused
// bits zero, nothing but the alphabet. Anything else, including white space, gives nothing.
std::optional<std::vector<std::uint8_t>> decode_base64_strict(std::string_view text);

}  // namespace kvx
