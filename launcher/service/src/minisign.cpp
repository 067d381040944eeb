#include "kvx/service/minisign.hpp"

#include "kvx/base64.hpp"

#include <openssl/evp.h>

#include <cstring>
#include <memory>
#include <vector>

namespace kvx::service {
namespace {

constexpr std::size_t kSignatureSize = 64;

// The file's lines without their line ends ("\n" or "\r\n").
std::vector<std::string_view> lines_of(std::string_view text) {
  std::vector<std::string_view> lines;
  while (!text.empty()) {
    std::size_t end = text.find('\n');
    std::string_view line = text.substr(0, end);
    if (!line.empty() && line.back() == '\r') line.remove_suffix(1);
    lines.push_back(line);
    if (end == std::string_view::npos) break;
    text.remove_prefix(end + 1);
  }
  return lines;
}

struct KeyFree {
  void operator()(EVP_PKEY* key) const { EVP_PKEY_free(key); }
};
struct MdCtxFree {
  void operator()(EVP_MD_CTX* ctx) const { EVP_MD_CTX_free(ctx); }
};

bool ed25519_verifies(const MinisignKey& key, const std::uint8_t* signature,
                      const std::uint8_t* message, std::size_t size) {
  std::unique_ptr<EVP_PKEY, KeyFree> pkey(EVP_PKEY_new_raw_public_key(
      EVP_PKEY_ED25519, nullptr, key.public_key.data(), key.public_key.size()));
  std::unique_ptr<EVP_MD_CTX, MdCtxFree> ctx(EVP_MD_CTX_new());
  if (!pkey || !ctx) return false;
  if (EVP_DigestVerifyInit(ctx.get(), nullptr, nullptr, nullptr, pkey.get()) != 1) return false;
  return EVP_DigestVerify(ctx.get(), signature, kSignatureSize, message, size) == 1;
}

std::optional<std::array<std::uint8_t, 64>> blake2b512(std::string_view message) {
  std::array<std::uint8_t, 64> digest{};
  unsigned int size = 0;
  if (EVP_Digest(message.data(), message.size(), digest.data(), &size, EVP_blake2b512(), nullptr) !=
          1 ||
      size != digest.size()) {
    return std::nullopt;
  }
  return digest;
}

}  // namespace

std::variant<MinisignKey, std::string> parse_minisign_key(std::string_view settings_text) {
  const std::string bad = "the updater's public key is not a minisign public key";
  auto file = decode_base64_strict(settings_text);
  if (!file) return bad;
  std::vector<std::string_view> lines =
      lines_of(std::string_view(reinterpret_cast<const char*>(file->data()), file->size()));
  if (lines.size() < 2 || !lines[0].starts_with("untrusted comment:")) return bad;
  auto raw = decode_base64_strict(lines[1]);
  // "Ed", the 8-byte key id, the 32-byte Ed25519 public key.
  if (!raw || raw->size() != 42 || (*raw)[0] != 'E' || (*raw)[1] != 'd') return bad;
  MinisignKey key;
  std::memcpy(key.key_id.data(), raw->data() + 2, key.key_id.size());
  std::memcpy(key.public_key.data(), raw->data() + 10, key.public_key.size());
  return key;
}

std::optional<std::string> verify_minisign(const MinisignKey& key, std::string_view message,
                                           std::string_view signature_file) {
  const std::string malformed = "the launcher update's signature is not a minisign signature";
  std::vector<std::string_view> lines = lines_of(signature_file);
  constexpr std::string_view kTrusted = "trusted comment: ";
  if (lines.size() < 4 || !lines[0].starts_with("untrusted comment:") ||
      !lines[2].starts_with(kTrusted)) {
    return malformed;
  }
  auto signature = decode_base64_strict(lines[1]);
  auto global = decode_base64_strict(lines[3]);
  // The algorithm ("Ed" or "ED"), the key id, the signature.
  if (!signature || signature->size() != 2 + 8 + kSignatureSize || !global ||
      global->size() != kSignatureSize) {
    return malformed;
  }
  const std::uint8_t* sig = signature->data() + 10;
  if (std::memcmp(signature->data() + 2, key.key_id.data(), key.key_id.size()) != 0) {
    return "the launcher update is signed with another key than the updater's";
  }
  const std::string mismatch = "the launcher update's signature does not verify";
  if ((*signature)[0] == 'E' && (*signature)[1] == 'd') {
    if (!ed25519_verifies(key, sig, reinterpret_cast<const std::uint8_t*>(message.data()),
                          message.size())) {
      return mismatch;
    }
  } else if ((*signature)[0] == 'E' && (*signature)[1] == 'D') {
    auto digest = blake2b512(message);
    if (!digest || !ed25519_verifies(key, sig, digest->data(), digest->size())) return mismatch;
  } else {
    return malformed;
  }
  // The global signature covers the signature and the trusted comment, so neither can be swapped.
  std::string_view comment = lines[2].substr(kTrusted.size());
  std::vector<std::uint8_t> covered(sig, sig + kSignatureSize);
  covered.insert(covered.end(), comment.begin(), comment.end());
  if (!ed25519_verifies(key, global->data(), covered.data(), covered.size())) {
    return "the launcher update's trusted comment does not verify";
  }
  return std::nullopt;
}

}  // namespace kvx::service
