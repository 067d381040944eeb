/*
 * Tests verify_manifest_signature on Ed25519 as RFC 8032 defines it, using OpenSSL only to build
 * inputs. Known vectors must pass, and changed messages or other keys must fail. A scalar raised
 * by L must fail, while keys of small order pass. Bad key text or a bad signature file fails with
 * the text of the first check it breaks. Key and signature arrive as base64 text and may carry
 * Unicode white space at the ends; the message bytes are verified exactly as given.
 */
#include "kvx/signature.hpp"

#include <gtest/gtest.h>
#include <openssl/bn.h>
#include <openssl/evp.h>

#include <array>
#include <cstdint>
#include <string>
#include <vector>

namespace kvx {
namespace {

using Bytes = std::vector<std::uint8_t>;

// Reads pairs of hex digits; an odd last digit is dropped, and an empty string gives no bytes,
// which builds the first vector's empty message.
Bytes from_hex(std::string_view hex) {
  Bytes bytes;
  for (std::size_t i = 0; i + 1 < hex.size(); i += 2) {
    bytes.push_back(
        static_cast<std::uint8_t>(std::stoi(std::string(hex.substr(i, 2)), nullptr, 16)));
  }
  return bytes;
}

std::string as_text(const Bytes& bytes) {
  return {bytes.begin(), bytes.end()};
}

std::string base64(const Bytes& bytes) {
  // Room for 4 characters per 3 bytes, rounded up, plus the NUL that EVP_EncodeBlock writes; the
  // result is then cut to the returned length. For example, 32 bytes give 44 characters ending in
  // one '='.
  std::string text(4 * ((bytes.size() + 2) / 3) + 1, '\0');
  const int n = EVP_EncodeBlock(reinterpret_cast<unsigned char*>(text.data()), bytes.data(),
                                static_cast<int>(bytes.size()));
  text.resize(n);
  return text;
}

// A little-endian integer as a BIGNUM.
BIGNUM* le_to_bn(const std::uint8_t* bytes, int size) {
  return BN_lebin2bn(bytes, size, nullptr);
}

BIGNUM* group_order() {
  BIGNUM* l = nullptr;
  // Parses the decimal value used as L; the caller frees it.
  BN_dec2bn(&l, "7237005577332262213973186563042994240857116359379907606001950938285454250989");
  return l;
}

// RFC 8032 section 7.1, tests 1 to 3.
struct Rfc8032Vector {
  const char* secret;
  const char* public_key;
  const char* message;
  const char* signature;
};
constexpr Rfc8032Vector kRfc8032[] = {
    {"9d61b19deffd5a60ba844af492ec2cc44449c5697b326919703bac031cae7f60",
     "d75a980182b10ab7d54bfed3c964073a0ee172f3daa62325af021a68f707511a", "",
     "e5564300c360ac729086e2cc806e828a84877f1eb8e5d974d873e065224901555fb8821590a33bacc61e39701cf9b"
     "46bd25bf5f0595bbe24655141438e7a100b"},
    {"4ccd089b28ff96da9db6c346ec114e0f5b8a319f35aba624da8cf6ed4fb8a6fb",
     "3d4017c3e843895a92b70aa74d1b7ebc9c982ccf2ec4968cc0cd55f12af4660c", "72",
     "92a009a9f0d4cab8720e820b5f642540a2b27b5416503f8fb3762223ebdb69da085ac1e43e15996e458f3613d0f11"
     "d8c387b2eaeb4302aeeb00d291612bb0c00"},
    {"c5aa8df43f9f837bedb7442f31dcb7b166d38535076f094b85ce3a2e0b4458f7",
     "fc51cd8e6218a1a38da47ed00230f0580816ed13ba3303ac5deb911548908025", "af82",
     "6291d657deec24024827e69c3abe01a30ce548a284743a445e3680d7db5ac3ac18ff9b538d16f290ae67f760984dc"
     "6594a7c15e9716ed28dc027beceea1ec40a"},
};

// A vector as the verifier receives it, with sig_file giving the signature file content: base64
// followed by a newline.
struct Signed {
  std::string key;      // base64
  std::string message;  // bytes
  Bytes signature;      // raw
  std::string sig_file() const { return base64(signature) + "\n"; }
};

Signed rfc_vector(int i) {
  const auto& v = kRfc8032[i];
  return {base64(from_hex(v.public_key)), as_text(from_hex(v.message)), from_hex(v.signature)};
}

// Reduces a Status to "ok" or its text(), so a failing check prints the message that came back.
std::string failure(const Status& status) {
  return status.ok() ? "ok" : status.error().text();
}

// Expected text() values, without the prefix that message() adds.
constexpr const char* kNoKey = "no release key configured in this launcher build";
constexpr const char* kMalformedKey = "malformed release public key";
constexpr const char* kInvalidKey = "invalid release public key";
constexpr const char* kNotText = "signature is not text";
constexpr const char* kMalformedSig = "malformed signature";
constexpr const char* kMismatch = "manifest signature does not match the release key";

TEST(ManifestSignature, AcceptsRfc8032VectorsWithSurroundingWhiteSpace) {
  for (int i = 0; i < 3; ++i) {
    SCOPED_TRACE(i);
    const Signed s = rfc_vector(i);
    EXPECT_EQ(failure(verify_manifest_signature(s.key, s.message, base64(s.signature))), "ok");
    EXPECT_EQ(failure(verify_manifest_signature(" " + s.key + "\n", s.message, s.sig_file())),
              "ok");
    // U+3000 and U+00A0 are white space too; CR LF after the signature.
    EXPECT_EQ(failure(verify_manifest_signature("\u3000" + s.key + "\u00a0", s.message,
                                                "\t" + base64(s.signature) + "\r\n")),
              "ok");
  }
}

TEST(ManifestSignature, RefusesWhatWasNotSigned) {
  const Signed s = rfc_vector(2);
  std::string changed = s.message;
  // Flips the lowest bit of the message's second byte.
  changed[1] ^= 0x01;
  EXPECT_EQ(failure(verify_manifest_signature(s.key, changed, s.sig_file())), kMismatch);
  // A trailing newline or a leading byte order mark on the message still breaks the match: unlike
  // key and signature text, the message is never trimmed.
  EXPECT_EQ(failure(verify_manifest_signature(s.key, s.message + "\n", s.sig_file())), kMismatch);
  EXPECT_EQ(failure(verify_manifest_signature(s.key, "\xEF\xBB\xBF" + s.message, s.sig_file())),
            kMismatch);
  // Another key's signature of the same bytes.
  EXPECT_EQ(failure(verify_manifest_signature(rfc_vector(1).key, s.message, s.sig_file())),
            kMismatch);
  const auto status = verify_manifest_signature(s.key, changed, s.sig_file());
  ASSERT_FALSE(status.ok());
  // A mismatch is an Integrity error, not BadData, and message() gives it its own prefix.
  EXPECT_EQ(status.error().kind(), CoreError::Kind::Integrity);
  EXPECT_EQ(status.error().message(), std::string("release check failed: ") + kMismatch);
}

// [S + L]B equals [S]B, so only the S < L rule refuses this signature.
TEST(ManifestSignature, RefusesScalarNotBelowGroupOrder) {
  for (int i = 0; i < 3; ++i) {
    SCOPED_TRACE(i);
    Signed s = rfc_vector(i);
    // S is the second half of the signature, read little-endian; the assert on BN_bn2lebinpad
    // checks that S + L still fits in 32 bytes.
    BIGNUM* scalar = le_to_bn(s.signature.data() + 32, 32);
    BIGNUM* l = group_order();
    ASSERT_TRUE(BN_add(scalar, scalar, l));
    ASSERT_EQ(BN_bn2lebinpad(scalar, s.signature.data() + 32, 32), 32);
    BN_free(scalar);
    BN_free(l);
    EXPECT_EQ(failure(verify_manifest_signature(s.key, s.message, s.sig_file())), kMismatch);
  }
}

// Small-order keys pass: with A of order 1 or 2 and k even, [S]B - [k]A = [S]B, so R = [S]B is
// a signature valid under the rules. [S]B is a known point when S = a mod L for the secret
// scalar a of an RFC 8032 key: then R is that key's public key.
TEST(ManifestSignature, AcceptsSmallOrderKeys) {
  const auto& v = kRfc8032[0];
  Bytes h(64);
  const Bytes seed = from_hex(v.secret);
  // The seed is hashed with SHA-512 and the first 32 bytes are clamped as RFC 8032 does, giving
  // the scalar a of the vector's key; S is a reduced mod L.
  ASSERT_EQ(EVP_Digest(seed.data(), seed.size(), h.data(), nullptr, EVP_sha512(), nullptr), 1);
  h[0] &= 248;
  h[31] &= 127;
  h[31] |= 64;
  BN_CTX* ctx = BN_CTX_new();
  BIGNUM* l = group_order();
  BIGNUM* s = le_to_bn(h.data(), 32);
  ASSERT_TRUE(BN_nnmod(s, s, l, ctx));
  // R is the vector's public key, and S fills the last 32 bytes.
  Bytes signature = from_hex(v.public_key);
  signature.resize(64);
  ASSERT_EQ(BN_bn2lebinpad(s, signature.data() + 32, 32), 32);

  struct SmallOrderKey {
    const char* name;
    Bytes key;
  };
  Bytes identity(32, 0);
  identity[0] = 1;
  Bytes identity_sign_bit = identity;
  // Same bytes with the top bit set, which is the sign bit of x in the encoding.
  identity_sign_bit[31] = 0x80;
  Bytes order_two(32, 0xff);  // (0, -1): y = p - 1
  order_two[0] = 0xec;
  order_two[31] = 0x7f;
  const SmallOrderKey keys[] = {{"identity", identity},
                                {"identity with sign bit", identity_sign_bit},
                                {"order two", order_two}};
  for (const auto& [name, key] : keys) {
    SCOPED_TRACE(name);
    // Find a message whose k = SHA-512(R || A || M) mod L is even.
    std::string message;
    // No bound: stops at the first n whose k is even, where k is SHA-512 over R, A and the
    // message, read little-endian and reduced mod L, as the verifier computes it.
    for (int n = 0;; ++n) {
      message = "{\"format\":1,\"n\":" + std::to_string(n) + "}";
      std::string input(reinterpret_cast<const char*>(signature.data()), 32);
      input.append(reinterpret_cast<const char*>(key.data()), key.size());
      input += message;
      Bytes k_bytes(64);
      ASSERT_EQ(
          EVP_Digest(input.data(), input.size(), k_bytes.data(), nullptr, EVP_sha512(), nullptr),
          1);
      BIGNUM* k = le_to_bn(k_bytes.data(), 64);
      ASSERT_TRUE(BN_nnmod(k, k, l, ctx));
      const bool even = !BN_is_odd(k);
      BN_free(k);
      if (even) break;
    }
    // So a key of order 1 or 2 verifies, and these keys are not refused by the verifier.
    EXPECT_EQ(failure(verify_manifest_signature(base64(key), message, base64(signature))), "ok");
  }
  BN_free(s);
  BN_free(l);
  BN_CTX_free(ctx);
}

// Key text is judged before the signature. An empty or all-white-space key reports no key. Next
// come base64 shape and decoded length, and then whether the bytes decode to a curve point. Each
// stage wins over a signature that would fail later.
TEST(ManifestSignature, KeyTextFaultsInCheckOrder) {
  const Signed s = rfc_vector(0);
  Bytes y2(32, 0);  // y = 2 has no x on the curve
  y2[0] = 2;
  Bytes y7_signed(32, 0);  // y = 7, sign bit set: no x either
  y7_signed[0] = 7;
  y7_signed[31] = 0x80;
  Bytes y_p_plus_2(32, 0xff);  // p + 2 reduces to 2
  y_p_plus_2[0] = 0xef;
  y_p_plus_2[31] = 0x7f;
  Bytes y_p_plus_3 = y_p_plus_2;  // p + 3 reduces to 3, which has an x: only the signature fails
  y_p_plus_3[0] = 0xf0;
  const std::string good = s.key;
  std::string stray_bits = good;  // "...URo=": 'o' carries two unused low bits, 'p' sets one
  stray_bits[42] = 'p';

  struct Case {
    const char* name;
    std::string key;
    std::string sig_file;
    const char* expected;
  };
  // Starts with two bytes that are not UTF-8, so it would fail as kNotText if reached; the "beats"
  // cases show that the key checks run first.
  const std::string binary_sig = "\xff\xfe" + std::string(62, 'x');
  // A y at or above p is reduced rather than refused: p + 2 fails only because 2 has no x, and p +
  // 3 passes the key checks and ends in a mismatch.
  const Case cases[] = {
      {"empty", "", s.sig_file(), kNoKey},
      {"only white space", " \t\r\n\v\f\u0085\u2028\u3000", s.sig_file(), kNoKey},
      {"empty beats a bad signature", "", binary_sig, kNoKey},
      {"43 characters without padding", good.substr(0, 43), s.sig_file(), kMalformedKey},
      {"31 bytes", base64(Bytes(31, 7)), s.sig_file(), kMalformedKey},
      {"33 bytes", base64(Bytes(33, 7)), s.sig_file(), kMalformedKey},
      {"URL-safe '-'", "-" + good.substr(1), s.sig_file(), kMalformedKey},
      {"URL-safe '_'", "_" + good.substr(1), s.sig_file(), kMalformedKey},
      {"space inside", good.substr(0, 20) + " " + good.substr(20), s.sig_file(), kMalformedKey},
      {"line break inside", good.substr(0, 20) + "\n" + good.substr(20, 23), s.sig_file(),
       kMalformedKey},
      {"stray low bits", stray_bits, s.sig_file(), kMalformedKey},
      {"extra padding", good + "=", s.sig_file(), kMalformedKey},
      {"data after padding", good + "AAAA", s.sig_file(), kMalformedKey},
      {"U+001C is not trimmed", "\x1c" + good, s.sig_file(), kMalformedKey},
      {"malformed beats a bad signature", good.substr(0, 43), binary_sig, kMalformedKey},
      {"no curve point", base64(y2), s.sig_file(), kInvalidKey},
      {"no curve point, sign bit", base64(y7_signed), s.sig_file(), kInvalidKey},
      {"y of p or more, reduced", base64(y_p_plus_2), s.sig_file(), kInvalidKey},
      {"invalid beats a bad signature", base64(y2), binary_sig, kInvalidKey},
      {"y of p or more, on the curve", base64(y_p_plus_3), s.sig_file(), kMismatch},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(failure(verify_manifest_signature(c.key, s.message, c.sig_file)), c.expected);
  }
}

// The signature file must first be UTF-8 text, then a single base64 string for exactly 64 bytes,
// with white space trimmed only at the ends.
TEST(ManifestSignature, SignatureFileFaults) {
  const Signed s = rfc_vector(1);
  const std::string sig = base64(s.signature);
  std::string raw_utf8(64, 'A');  // 64 bytes that happen to be UTF-8 text
  std::string stray_bits = sig;   // "...AA==": 'B' sets an unused bit
  stray_bits[85] = 'B';

  struct Case {
    const char* name;
    std::string sig_file;
    const char* expected;
  };
  // Invalid UTF-8 anywhere, even after a valid signature, reports kNotText. Text that is not one
  // padded base64 string of 64 bytes reports kMalformedSig: 64 raw letters, hex, missing padding,
  // a break inside or only '='.
  const Case cases[] = {
      {"raw binary", as_text(s.signature), kNotText},
      {"lone continuation byte", sig + "\x80", kNotText},
      {"encoded surrogate", sig + "\xed\xa0\x80", kNotText},
      {"overlong encoding", "\xc0\xaf" + sig, kNotText},
      {"raw bytes that are UTF-8", raw_utf8, kMalformedSig},
      {"empty", "", kMalformedSig},
      {"only white space", " \n", kMalformedSig},
      {"split over two lines", sig.substr(0, 44) + "\n" + sig.substr(44), kMalformedSig},
      {"63 bytes", base64(Bytes(s.signature.begin(), s.signature.end() - 1)), kMalformedSig},
      {"65 bytes", base64([&] {
         Bytes b = s.signature;
         b.push_back(0);
         return b;
       }()),
       kMalformedSig},
      {"missing padding", sig.substr(0, 86), kMalformedSig},
      {"stray low bits", stray_bits, kMalformedSig},
      {"hexadecimal", std::string(kRfc8032[1].signature), kMalformedSig},
      {"only padding", std::string(88, '='), kMalformedSig},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(failure(verify_manifest_signature(s.key, s.message, c.sig_file)), c.expected);
  }
}

}  // namespace
}  // namespace kvx
