/*
 * SHA-256 hashing over OpenSSL's EVP interface, with a lower-case hex form of the digest. A Sha256
 * owns one digest context that its constructor sets up and `finish` resets, so one object can hash
 * several inputs one after another. Every instance shares one fetched algorithm object. Any
 * OpenSSL failure aborts the process rather than returning an error, so callers never check
 * results.
 */
#include "kvx/digest.hpp"

#include <openssl/evp.h>

#include <cstdio>
#include <cstdlib>
#include <utility>

namespace kvx {
namespace {

// OpenSSL fails here only when memory runs out or its provider is missing: a program fault.
[[noreturn]] void fail(const char* what) {
  std::fprintf(stderr, "fatal: SHA-256 %s failed\n", what);
  std::abort();
}

// Fetched once: an explicit fetch spares the per-init algorithm lookup of EVP_sha256().
const EVP_MD* sha256_md() {
  // A function-local static, so it is fetched once, even with concurrent first calls, and is kept
  // for the life of the process.
  static EVP_MD* md = [] {
    EVP_MD* fetched = EVP_MD_fetch(nullptr, "SHA256", nullptr);
    if (fetched == nullptr) fail("fetch");
    return fetched;
  }();
  return md;
}

}  // namespace

std::string to_hex(const Sha256Digest& digest) {
  static constexpr char kDigits[] = "0123456789abcdef";
  std::string text(digest.size() * 2, '\0');
  for (std::size_t i = 0; i < digest.size(); ++i) {
    // High nibble first, so byte 0xA7 becomes "a7".
    text[2 * i] = kDigits[digest[i] >> 4];
    text[2 * i + 1] = kDigits[digest[i] & 0x0f];
  }
  return text;
}

std::string sha256_hex(std::string_view bytes) {
  Sha256 hash;
  hash.update(bytes);
  return hash.finish_hex();
}

Sha256::Sha256() : ctx_(EVP_MD_CTX_new()) {
  if (ctx_ == nullptr) fail("context");
  reset();
}

Sha256::~Sha256() {
  EVP_MD_CTX_free(ctx_);
}

// The source is left without a context; it may only be destroyed or assigned to.
Sha256::Sha256(Sha256&& other) noexcept : ctx_(std::exchange(other.ctx_, nullptr)) {}

Sha256& Sha256::operator=(Sha256&& other) noexcept {
  // Swapping hands the old context to `other`, which frees it when `other` is destroyed.
  std::swap(ctx_, other.ctx_);
  return *this;
}

void Sha256::update(const void* data, std::size_t size) {
  // A zero-size update never reaches OpenSSL.
  if (size != 0 && EVP_DigestUpdate(ctx_, data, size) != 1) fail("update");
}

Sha256Digest Sha256::finish() {
  Sha256Digest digest;
  unsigned int length = 0;
  if (EVP_DigestFinal_ex(ctx_, digest.data(), &length) != 1 || length != digest.size()) {
    fail("final");
  }
  // The object starts a new hash right away, ready for the next `update`.
  reset();
  return digest;
}

void Sha256::reset() {
  if (EVP_DigestInit_ex2(ctx_, sha256_md(), nullptr) != 1) fail("init");
}

}  // namespace kvx
