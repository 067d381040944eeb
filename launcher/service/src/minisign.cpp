/*
 * Parses a minisign public key and verifies minisign signatures over a message held in memory or
 * over a file. The second line of a signature file carries an algorithm tag, a key id and a
 * signature: "Ed" signs the whole message and "ED" signs its BLAKE2b-512 digest. The fourth line
 * carries a global signature over that signature followed by the trusted comment. verify_signed
 * checks both against the key. It asks SignedMessage only for the form the tag needs, so a file is
 * read whole only for "Ed" and is streamed through blake2b512 in 1 MiB pieces for "ED".
 */
#include "kvx/service/minisign.hpp"

#include "kvx/base64.hpp"
#include "kvx/error.hpp"
#include "kvx/fileio.hpp"
#include "kvx/platform.hpp"
#include "kvx/signature.hpp"

#include <openssl/evp.h>

#include <cstring>
#include <functional>
#include <memory>
#include <utility>
#include <vector>

namespace kvx::service {
namespace {

// Ed25519 signatures are 64 bytes, the size of both the message signature and the global
// signature.
constexpr std::size_t kSignatureSize = 64;
constexpr std::size_t kFileReadPiece = 1 << 20;
// Shared by digest failures and signature failures, so a caller sees one message for both.
constexpr std::string_view kMismatch = "the launcher update's signature does not verify";

// The file's lines without their line ends ("\n" or "\r\n").
std::vector<std::string_view> lines_of(std::string_view text) {
  std::vector<std::string_view> lines;
  while (!text.empty()) {
    std::size_t end = text.find('\n');
    std::string_view line = text.substr(0, end);
    if (!line.empty() && line.back() == '\r') line.remove_suffix(1);
    lines.push_back(line);
    // Text ending in a line end yields no final empty line, so "a\r\nb\n" gives ["a", "b"], while
    // "a\n\nb" keeps the empty middle line.
    if (end == std::string_view::npos) break;
    text.remove_prefix(end + 1);
  }
  return lines;
}

struct MdCtxFree {
  void operator()(EVP_MD_CTX* ctx) const { EVP_MD_CTX_free(ctx); }
};

bool ed25519_verifies(const MinisignKey& key, const std::uint8_t* signature,
                      const std::uint8_t* message, std::size_t size) {
  return kvx::ed25519_verifies(
      key.public_key, std::span<const std::uint8_t, kSignatureSize>(signature, kSignatureSize),
      {message, size});
}

// The next piece of a message, empty at its end, or the display text of why it cannot be read.
using NextPiece = std::function<Result<std::string_view, Failure>()>;

// BLAKE2b-512 of the pieces `next` answers; a digest that cannot be made fails as a mismatch.
Result<std::array<std::uint8_t, 64>, Failure> blake2b512(const NextPiece& next) {
  const Failure mismatch{std::string(kMismatch)};
  std::unique_ptr<EVP_MD_CTX, MdCtxFree> ctx(EVP_MD_CTX_new());
  if (!ctx || EVP_DigestInit_ex(ctx.get(), EVP_blake2b512(), nullptr) != 1) return mismatch;
  for (;;) {
    Result<std::string_view, Failure> piece = next();
    KVX_TRY(piece);
    // An empty piece ends the digest, so a NextPiece must answer empty only at its end. A read
    // failure from next returns through KVX_TRY unchanged.
    if (piece->empty()) break;
    if (EVP_DigestUpdate(ctx.get(), piece->data(), piece->size()) != 1) return mismatch;
  }
  std::array<std::uint8_t, 64> digest{};
  unsigned int size = 0;
  // The output length is checked as well, so only a full 64-byte digest is returned.
  if (EVP_DigestFinal_ex(ctx.get(), digest.data(), &size) != 1 || size != digest.size()) {
    return mismatch;
  }
  return digest;
}

}  // namespace

Result<MinisignKey, Failure> parse_minisign_key(std::string_view settings_text) {
  const Failure bad{"the updater's public key is not a minisign public key"};
  // The setting is the base64 of the whole .pub file, not only its key line, so it is decoded
  // before being split into lines.
  auto file = decode_base64_strict(settings_text);
  if (!file) return bad;
  std::vector<std::string_view> lines =
      lines_of(std::string_view(reinterpret_cast<const char*>(file->data()), file->size()));
  // At least the comment line and the key line must be present; any lines after them are ignored.
  if (lines.size() < 2 || !lines[0].starts_with("untrusted comment:")) return bad;
  auto raw = decode_base64_strict(lines[1]);
  // "Ed", the 8-byte key id, the 32-byte Ed25519 public key.
  if (!raw || raw->size() != 42 || (*raw)[0] != 'E' || (*raw)[1] != 'd') return bad;
  MinisignKey key;
  // The offsets follow the 42-byte layout: the tag takes bytes 0–1, the key id bytes 2–9, and the
  // public key starts at byte 10.
  std::memcpy(key.key_id.data(), raw->data() + 2, key.key_id.size());
  std::memcpy(key.public_key.data(), raw->data() + 10, key.public_key.size());
  return key;
}

namespace {

// The message as a signature needs it: whole ("Ed") or as its BLAKE2b-512 ("ED"). Each answers
// the bytes, or the display text of why they cannot be had.
struct SignedMessage {
  std::function<Result<std::string_view, Failure>()> whole;
  std::function<Result<std::array<std::uint8_t, 64>, Failure>()> blake2b512;
};

Result<void, Failure> verify_signed(const MinisignKey& key, const SignedMessage& message,
                                    std::string_view signature_file) {
  const Failure malformed{"the launcher update's signature is not a minisign signature"};
  std::vector<std::string_view> lines = lines_of(signature_file);
  constexpr std::string_view kTrusted = "trusted comment: ";
  // Four lines are needed: the untrusted comment, the signature, the trusted comment and the
  // global signature.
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
  // The key id is compared before any cryptographic check, and a different id gets its own
  // message.
  if (std::memcmp(signature->data() + 2, key.key_id.data(), key.key_id.size()) != 0) {
    return Failure{"the launcher update is signed with another key than the updater's"};
  }
  const Failure mismatch{std::string(kMismatch)};
  // The first two bytes decide the message form; any tag other than "Ed" or "ED" is treated as
  // malformed.
  if ((*signature)[0] == 'E' && (*signature)[1] == 'd') {
    Result<std::string_view, Failure> bytes = message.whole();
    KVX_TRY(bytes);
    if (!ed25519_verifies(key, sig, reinterpret_cast<const std::uint8_t*>(bytes->data()),
                          bytes->size())) {
      return mismatch;
    }
  } else if ((*signature)[0] == 'E' && (*signature)[1] == 'D') {
    Result<std::array<std::uint8_t, 64>, Failure> hash = message.blake2b512();
    KVX_TRY(hash);
    if (!ed25519_verifies(key, sig, hash->data(), hash->size())) return mismatch;
  } else {
    return malformed;
  }
  // The global signature covers the signature and the trusted comment, so neither can be swapped.
  std::string_view comment = lines[2].substr(kTrusted.size());
  // The covered bytes are the 64 signature bytes followed directly by the comment bytes.
  std::vector<std::uint8_t> covered(sig, sig + kSignatureSize);
  covered.insert(covered.end(), comment.begin(), comment.end());
  if (!ed25519_verifies(key, global->data(), covered.data(), covered.size())) {
    return Failure{"the launcher update's trusted comment does not verify"};
  }
  return {};
}

}  // namespace

Result<void, Failure> verify_minisign(const MinisignKey& key, std::string_view message,
                                      std::string_view signature_file) {
  SignedMessage signed_message{
      [message]() -> Result<std::string_view, Failure> { return message; },
      [message] {
        // std::exchange hands the whole message over once and then an empty view, which ends the
        // digest loop. An empty message yields the digest of no bytes.
        return blake2b512([rest = message]() mutable -> Result<std::string_view, Failure> {
          return std::exchange(rest, {});
        });
      }};
  return verify_signed(key, signed_message, signature_file);
}

Result<void, Failure> verify_minisign_file(const MinisignKey& key,
                                           const std::filesystem::path& message_file,
                                           std::string_view signature_file) {
  // Lives outside the lambda so that the view the lambda returns stays valid while verify_signed
  // uses it.
  std::string whole_bytes;
  SignedMessage signed_message{
      [&]() -> Result<std::string_view, Failure> {
        Result<std::string> bytes = read_whole(message_file);
        if (!bytes) return Failure{bytes.error().message()};
        whole_bytes = std::move(bytes).value();
        return std::string_view(whole_bytes);
      },
      [&]() -> Result<std::array<std::uint8_t, 64>, Failure> {
        auto file = File::open(message_file);
        if (!file) return Failure{file.error().message()};
        // The buffer is reused for every read. blake2b512 consumes each view before asking for the
        // next, and a read of 0 bytes at the end gives the empty view that stops it.
        std::vector<char> piece(kFileReadPiece);
        return blake2b512([&]() -> Result<std::string_view, Failure> {
          auto n = file->read(piece.data(), piece.size());
          if (!n) return Failure{n.error().message()};
          return std::string_view(piece.data(), *n);
        });
      }};
  return verify_signed(key, signed_message, signature_file);
}

}  // namespace kvx::service
