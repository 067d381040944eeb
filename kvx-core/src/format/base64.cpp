#include "kvx/base64.hpp"

#include <openssl/evp.h>

#include <string>

namespace kvx {

// Strict standard base64: OpenSSL's decoder tolerates white space and stray bits, so a text is
// accepted only when encoding the decoded bytes gives it back exactly.
std::optional<std::vector<std::uint8_t>> decode_base64_strict(std::string_view text) {
  constexpr std::size_t kMaxText = 1 << 16;  // keeps OpenSSL's int lengths small
  if (text.empty() || text.size() % 4 != 0 || text.size() > kMaxText) return std::nullopt;
  std::vector<std::uint8_t> bytes(text.size() / 4 * 3);
  const int decoded =
      EVP_DecodeBlock(bytes.data(), reinterpret_cast<const unsigned char*>(text.data()),
                      static_cast<int>(text.size()));
  if (decoded < 0) return std::nullopt;
  std::size_t padding = 0;
  while (padding < 2 && text[text.size() - 1 - padding] == '=') ++padding;
  if (static_cast<std::size_t>(decoded) < padding) return std::nullopt;
  bytes.resize(static_cast<std::size_t>(decoded) - padding);
  std::string again(text.size() + 1, '\0');  // EVP_EncodeBlock writes a final NUL
  const int encoded = EVP_EncodeBlock(reinterpret_cast<unsigned char*>(again.data()), bytes.data(),
                                      static_cast<int>(bytes.size()));
  if (encoded < 0 || std::string_view(again.data(), encoded) != text) return std::nullopt;
  return bytes;
}

}  // namespace kvx
