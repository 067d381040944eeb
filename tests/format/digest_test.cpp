/*
 * Checks sha256_hex against fixed digests, including input with an embedded NUL and a million-byte
 * input. It also checks that Sha256 gives the same digest when fed in pieces, starts over after
 * finish_hex or reset, and keeps working after a move.
 */
#include "kvx/digest.hpp"

#include <gtest/gtest.h>

#include <string>

namespace kvx {
namespace {

constexpr const char* kEmpty = "e3b0c44298fc1c149afbf4c8996fb92427ae41e4649b934ca495991b7852b855";
constexpr const char* kAbc = "ba7816bf8f01cfea414140de5dae2223b00361a396177a9cb410ff61f20015ad";
constexpr const char* kMillionA =
    "cdc76e5c9914fb9281a1c7e284d73e67f1809a48a497200e046d39ccc7112cd0";

TEST(Sha256Hex, KnownDigests) {
  EXPECT_EQ(sha256_hex(""), kEmpty);
  EXPECT_EQ(sha256_hex("abc"), kAbc);
  EXPECT_EQ(sha256_hex(std::string("a\0b", 3)),
            "59b271ae1bbcb1d31d41929817f4b16fb439eb4f31520b5ad1d5ce98920a7138");
  EXPECT_EQ(sha256_hex(std::string(1000000, 'a')), kMillionA);
}

TEST(Sha256, StreamsInPiecesAndIsReusable) {
  const std::string input(1000000, 'a');
  Sha256 hash;
  // 8191 is not a multiple of the 64-byte SHA-256 block, so piece ends fall at changing offsets
  // inside blocks and the last piece is short.
  for (std::size_t at = 0; at < input.size(); at += 8191) {
    hash.update(input.substr(at, 8191));
  }
  EXPECT_EQ(hash.finish_hex(), kMillionA);
  // finish() starts anew; reset() drops what was fed.
  hash.update("abc");
  EXPECT_EQ(hash.finish_hex(), kAbc);
  hash.update("ignored");
  hash.reset();
  EXPECT_EQ(hash.finish_hex(), kEmpty);
  Sha256 moved = std::move(hash);
  moved.update("a");
  moved.update("bc");
  EXPECT_EQ(to_hex(moved.finish()), kAbc);
}

}  // namespace
}  // namespace kvx
