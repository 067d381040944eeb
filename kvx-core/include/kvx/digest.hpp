// SHA-256 digests and their digest text (64 lower-case hexadecimal characters).
#pragma once

#include <array>
#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>

typedef struct evp_md_ctx_st EVP_MD_CTX;

namespace kvx {

using Sha256Digest = std::array<std::uint8_t, 32>;

// The SHA-256 of `bytes` as digest text.
std::string sha256_hex(std::string_view bytes);

// Digest text of a finished digest.
std::string to_hex(const Sha256Digest& digest);

// Streaming SHA-256. One object may hash many inputs in turn: finish() readies it for the next,
// so a hashing thread keeps one context instead of allocating one per file.
class Sha256 {
 public:
  Sha256();
  ~Sha256();
  Sha256(Sha256&& other) noexcept;
  Sha256& operator=(Sha256&& other) noexcept;
  Sha256(const Sha256&) = delete;
  Sha256& operator=(const Sha256&) = delete;

  void update(const void* data, std::size_t size);
  void update(std::string_view bytes) { update(bytes.data(), bytes.size()); }

  // The digest of everything fed since construction or the last finish()/reset(); starts anew.
  Sha256Digest finish();
  std::string finish_hex() { return to_hex(finish()); }

  // Drops what was fed so far.
  void reset();

 private:
  EVP_MD_CTX* ctx_;
};

}  // namespace kvx
