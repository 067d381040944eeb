#include "kvx/signature.hpp"

#include "kvx/base64.hpp"

#include <openssl/bn.h>
#include <openssl/evp.h>
#include <unicode/utf8.h>

#include <array>
#include <cstdint>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <vector>

namespace kvx {
namespace {

constexpr std::size_t kKeySize = 32;
constexpr std::size_t kSignatureSize = 64;

bool is_unicode_white_space(UChar32 c) {
  return (c >= 0x09 && c <= 0x0d) || c == 0x20 || c == 0x85 || c == 0xa0 || c == 0x1680 ||
         (c >= 0x2000 && c <= 0x200a) || c == 0x2028 || c == 0x2029 || c == 0x202f || c == 0x205f ||
         c == 0x3000;
}

// Both ends stripped of Unicode white space; an ill-formed sequence ends the stripping there.
// Texts beyond ICU's int32 offsets are returned whole: they cannot decode to a key or signature.
std::string_view trim_white_space(std::string_view text) {
  if (text.size() > static_cast<std::size_t>(INT32_MAX)) return text;
  const auto* s = reinterpret_cast<const std::uint8_t*>(text.data());
  int32_t begin = 0;
  int32_t end = static_cast<int32_t>(text.size());
  while (begin < end) {
    int32_t next = begin;
    UChar32 c;
    U8_NEXT(s, next, end, c);
    if (!is_unicode_white_space(c)) break;
    begin = next;
  }
  while (end > begin) {
    int32_t prev = end;
    UChar32 c;
    U8_PREV(s, begin, prev, c);
    if (!is_unicode_white_space(c)) break;
    end = prev;
  }
  return text.substr(begin, end - begin);
}

struct BnCtxFree {
  void operator()(BN_CTX* ctx) const { BN_CTX_free(ctx); }
};

// OpenSSL's verification answers "no" for a key without a curve point and for a bad signature
// alike, so the point is tested here first: x exists for y iff (y^2 - 1) * (d*y^2 + 1) is zero or
// a square mod p (Euler's criterion; d*y^2 + 1 is never zero, as -1/d is not a square).
bool has_curve_point(const std::uint8_t (&key)[kKeySize]) {
  std::unique_ptr<BN_CTX, BnCtxFree> owner(BN_CTX_new());
  BN_CTX* ctx = owner.get();
  if (ctx == nullptr) return false;
  BN_CTX_start(ctx);
  BIGNUM* p = BN_CTX_get(ctx);
  BIGNUM* d = BN_CTX_get(ctx);
  BIGNUM* y = BN_CTX_get(ctx);
  BIGNUM* y2 = BN_CTX_get(ctx);
  BIGNUM* u = BN_CTX_get(ctx);
  BIGNUM* v = BN_CTX_get(ctx);
  BIGNUM* e = BN_CTX_get(ctx);
  BIGNUM* r = BN_CTX_get(ctx);
  bool ok = r != nullptr;
  // p = 2^255 - 19; d = -121665/121666 mod p.
  if (ok) BN_zero(p);
  ok = ok && BN_set_bit(p, 255) && BN_sub_word(p, 19);
  ok = ok &&
       BN_dec2bn(&d,
                 "37095705934669439343138083508754565189542113879843219016388785533085940283555");
  std::uint8_t y_bytes[kKeySize];
  std::copy(std::begin(key), std::end(key), y_bytes);
  y_bytes[kKeySize - 1] &= 0x7f;  // the top bit is the sign of x
  ok = ok && BN_lebin2bn(y_bytes, kKeySize, y) != nullptr && BN_nnmod(y, y, p, ctx);
  ok = ok && BN_mod_sqr(y2, y, p, ctx);
  ok = ok && BN_copy(u, y2) && BN_sub_word(u, 1) && BN_nnmod(u, u, p, ctx);  // y^2 >= 0
  ok = ok && BN_mod_mul(v, d, y2, p, ctx) && BN_add_word(v, 1) && BN_nnmod(v, v, p, ctx);
  ok = ok && BN_mod_mul(r, u, v, p, ctx);
  ok = ok && BN_copy(e, p) && BN_sub_word(e, 1) && BN_rshift1(e, e);
  bool square = false;
  if (ok) {
    square = BN_is_zero(r) || (BN_mod_exp(r, r, e, p, ctx) && BN_is_one(r));
  }
  BN_CTX_end(ctx);
  return square;
}

struct PkeyFree {
  void operator()(EVP_PKEY* key) const { EVP_PKEY_free(key); }
};
struct MdCtxFree {
  void operator()(EVP_MD_CTX* ctx) const { EVP_MD_CTX_free(ctx); }
};

}  // namespace

// RFC 8032 verification: S < L, then encode([S]B - [k]A) compared with R; no small-order refusal.
bool ed25519_verifies(std::span<const std::uint8_t, 32> public_key,
                      std::span<const std::uint8_t, 64> signature,
                      std::span<const std::uint8_t> message) {
  std::unique_ptr<EVP_PKEY, PkeyFree> pkey(
      EVP_PKEY_new_raw_public_key(EVP_PKEY_ED25519, nullptr, public_key.data(), public_key.size()));
  std::unique_ptr<EVP_MD_CTX, MdCtxFree> ctx(EVP_MD_CTX_new());
  if (!pkey || !ctx) return false;
  if (EVP_DigestVerifyInit(ctx.get(), nullptr, nullptr, nullptr, pkey.get()) != 1) return false;
  return EVP_DigestVerify(ctx.get(), signature.data(), signature.size(), message.data(),
                          message.size()) == 1;
}

CoreError signature_mismatch_error() {
  return CoreError::integrity("manifest signature does not match the release key");
}

Status verify_manifest_signature(std::string_view key_text, std::string_view manifest_bytes,
                                 std::string_view signature_file) {
  const std::string_view key_base64 = trim_white_space(key_text);
  if (key_base64.empty()) {
    return CoreError::integrity("no release key configured in this launcher build");
  }
  const auto key_bytes = decode_base64_strict(key_base64);
  if (!key_bytes || key_bytes->size() != kKeySize) {
    return CoreError::integrity("malformed release public key");
  }
  std::uint8_t key[kKeySize];
  std::copy(key_bytes->begin(), key_bytes->end(), key);
  if (!has_curve_point(key)) return CoreError::integrity("invalid release public key");

  if (!is_utf8(signature_file)) return CoreError::integrity("signature is not text");
  const auto signature = decode_base64_strict(trim_white_space(signature_file));
  if (!signature || signature->size() != kSignatureSize) {
    return CoreError::integrity("malformed signature");
  }
  const auto* message = reinterpret_cast<const std::uint8_t*>(manifest_bytes.data());
  if (!ed25519_verifies(
          key, std::span<const std::uint8_t, kSignatureSize>(signature->data(), kSignatureSize),
          {message, manifest_bytes.size()})) {
    return signature_mismatch_error();
  }
  return {};
}

}  // namespace kvx
