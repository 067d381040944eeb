// BlobDecoder and decode_blob: zstd frames and raw copies into a hashed file, fed in pieces of any
// size, and every way decoding can fail.
#include <gtest/gtest.h>
#include <zstd.h>

#include <string>
#include <vector>

#include "install/decode.hpp"
#include "kvx/digest.hpp"
#include "support/temp_dir.hpp"

namespace kvx {
namespace {

std::string compress(std::string_view data, int level = 3) {
  std::string out(ZSTD_compressBound(data.size()), '\0');
  const size_t n = ZSTD_compress(out.data(), out.size(), data.data(), data.size(), level);
  EXPECT_FALSE(ZSTD_isError(n));
  out.resize(n);
  return out;
}

// One frame whose blocks carry a checksum of the content, as the publisher writes them.
std::string compress_checked(std::string_view data) {
  ZSTD_CCtx* cctx = ZSTD_createCCtx();
  ZSTD_CCtx_setParameter(cctx, ZSTD_c_checksumFlag, 1);
  std::string out(ZSTD_compressBound(data.size()), '\0');
  const size_t n = ZSTD_compress2(cctx, out.data(), out.size(), data.data(), data.size());
  ZSTD_freeCCtx(cctx);
  EXPECT_FALSE(ZSTD_isError(n));
  out.resize(n);
  return out;
}

// Bytes that compress, but not to nothing: a repeating sentence with a counter.
std::string sample(size_t size) {
  std::string s;
  for (size_t i = 0; s.size() < size; ++i)
    s += "line " + std::to_string(i * 7919 % 1000) + " of the game data\n";
  s.resize(size);
  return s;
}

class DecodeTest : public ::testing::Test {
 protected:
  std::filesystem::path part() const { return dir_ / "blob.part"; }
  std::filesystem::path decoded() const { return dir_ / "blob.decoded"; }

  // Feeds `stored` in pieces of `piece` bytes, as a transfer hands them over.
  Result<DecodedBlob> decode(std::string_view stored, std::string_view enc,
                             std::uint64_t max_size = UINT64_MAX, std::size_t piece = 65536 + 3) {
    auto out = File::create(decoded());
    if (!out) return std::move(out).error();
    BlobDecoder decoder(std::move(*out), enc, max_size, part());
    for (std::size_t at = 0; at < stored.size(); at += piece) {
      auto fed = decoder.feed(stored.substr(at, piece));
      if (!fed && !decoder.oversize()) return std::move(fed).error();
      if (!fed) break;
    }
    return decoder.finish();
  }

  test::TempDir dir_;
};

TEST_F(DecodeTest, DecodesEveryEncodingToTheOriginalBytes) {
  const std::string big = sample(1 << 20);  // many input buffers and output pieces
  // Large enough for the second writing thread and many of its buffers, not a multiple of them.
  const std::string huge = sample((9 << 20) + 12345);
  const std::string a = sample(5000), b = "second frame\n";
  struct Frames {
    std::string stored, content;
    void add(const std::string& bytes) {
      stored += compress(bytes);
      content += bytes;
    }
  } frames, mixed;
  frames.add(sample(4 << 20));
  for (int i = 0; i < 40; ++i) frames.add(sample(1000 + i));
  frames.add(sample(3 << 20));
  frames.add("");
  frames.add(sample(1 << 20));
  for (int i = 0; i < 3; ++i) mixed.add(sample(1 << 20));
  mixed.add(huge);
  mixed.add(sample(1 << 20));
  struct Case {
    const char* name;
    std::string stored;
    const char* enc;
    std::string expected;
    std::uint64_t max_size = UINT64_MAX;  // also decides whether the second thread writes
  } cases[] = {
      {"one zstd frame", compress(big), "zstd", big},
      {"one zstd frame, its exact size allowed", compress(big), "zstd", big, big.size()},
      {"frames one behind the other", compress(a) + compress(b) + compress(""), "zstd", a + b},
      {"frames one behind the other, small limit", compress(a) + compress(b), "zstd", a + b,
       a.size() + b.size()},
      {"large frames one behind the other", compress(huge) + compress(b) + compress(huge), "zstd",
       huge + b + huge},
      // Blobs of 4 MiB and more have their frames decoded on several threads: a long first frame
      // finishes after the short ones behind it.
      {"frames finishing out of order", frames.stored, "zstd", frames.content},
      {"a frame too large for the threads after smaller ones", mixed.stored, "zstd", mixed.content},
      {"an empty frame", compress(""), "zstd", ""},
      {"an empty frame, zero allowed", compress(""), "zstd", "", 0},
      {"raw", big, "raw", big},
      {"raw, large", huge, "raw", huge},
      {"raw, large, its exact size allowed", huge, "raw", huge, huge.size()},
      {"raw, zero bytes", "", "raw", ""},
      {"any other enc is a copy", compress(b), "ZSTD", compress(b)},
  };
  // Pieces that split frame headers and frame ends, the default, and the whole at once.
  for (const std::size_t piece : {std::size_t{7}, std::size_t{65536 + 3}, std::size_t{64 << 20}}) {
    for (const Case& c : cases) {
      if (piece < 1000 && c.stored.size() > (1 << 20)) continue;  // tiny pieces of small blobs
      SCOPED_TRACE(std::string(c.name) + ", pieces of " + std::to_string(piece));
      auto blob = decode(c.stored, c.enc, c.max_size, piece);
      ASSERT_TRUE(blob.ok()) << blob.error().message();
      EXPECT_FALSE(blob->oversize);
      EXPECT_EQ(blob->size, c.expected.size());
      EXPECT_EQ(blob->sha256, sha256_hex(c.expected));
      EXPECT_EQ(test::read_file(decoded()), c.expected);
    }
  }
}

TEST_F(DecodeTest, CorruptInputNamesThePartFileAndTheReason) {
  const std::string frame = compress(sample(100000));
  auto damage = [](std::string bytes) {
    bytes[bytes.size() / 2] ^= 0x55;
    bytes[bytes.size() / 2 + 1] ^= 0x55;
    return bytes;
  };
  const std::string flipped = damage(frame);
  // Fails after several megabytes went to the second thread.
  const std::string large = compress(sample(12 << 20));
  // Frames for the threads, one of them damaged, cut or not a frame at all.
  std::string checked;
  for (int i = 0; i < 6; ++i) checked += compress_checked(sample((1 << 20) + i));
  const std::string one = compress_checked(sample(1 << 20));
  struct Case {
    const char* name;
    std::string stored;
    std::string reason;  // empty: any libzstd error name
  } cases[] = {
      {"a damaged frame among frames for the threads", checked + damage(one) + checked, ""},
      {"a frame cut short among frames for the threads", checked + one.substr(0, one.size() / 2),
       "incomplete frame"},
      {"junk among frames for the threads", checked + "junk" + checked, "Unknown frame descriptor"},
      {"large frame cut short", large.substr(0, large.size() - 10), "incomplete frame"},
      {"large frame damaged", damage(large), ""},
      {"empty input", "", "incomplete frame"},
      {"cut inside the frame", frame.substr(0, frame.size() - 10), "incomplete frame"},
      {"cut inside the second frame", frame + frame.substr(0, 20), "incomplete frame"},
      {"garbage after the last frame", frame + "trailing junk", "Unknown frame descriptor"},
      {"not zstd at all", "plain text, no magic number", "Unknown frame descriptor"},
      {"damaged content", flipped, ""},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    auto blob = decode(c.stored, "zstd");
    ASSERT_FALSE(blob.ok());
    EXPECT_EQ(blob.error().kind(), CoreError::Kind::BadData);
    const std::string prefix = "corrupt download " + part().string() + ": ";
    ASSERT_EQ(blob.error().text().rfind(prefix, 0), 0u) << blob.error().text();
    const std::string reason = blob.error().text().substr(prefix.size());
    if (c.reason.empty()) {
      EXPECT_NE(reason, "incomplete frame");
      EXPECT_FALSE(reason.empty());
    } else {
      EXPECT_EQ(reason, c.reason);
    }
  }
}

TEST_F(DecodeTest, StopsOnceTheOutputPassesTheLimit) {
  // 8 MiB of zeros compress to a few hundred bytes: without the limit the whole would be written.
  const std::string bomb = compress(std::string(16 << 20, '\0'));
  // 10,000 is written by the decoding thread, 5 MiB by the second thread.
  for (const std::uint64_t limit : {std::uint64_t{10000}, std::uint64_t{5 << 20}}) {
    for (const char* enc : {"zstd", "raw"}) {
      SCOPED_TRACE(std::string(enc) + " limit " + std::to_string(limit));
      const std::string stored = std::string(enc) == "zstd" ? bomb : sample(limit * 2);
      auto blob = decode(stored, enc, limit);
      ASSERT_TRUE(blob.ok()) << blob.error().message();
      EXPECT_TRUE(blob->oversize);
      EXPECT_GT(blob->size, limit);
      EXPECT_LE(std::filesystem::file_size(decoded()), limit);
    }
  }
  auto exact = decode(sample(10000), "raw", 10000);
  ASSERT_TRUE(exact.ok());
  EXPECT_FALSE(exact->oversize);
  EXPECT_EQ(exact->size, 10000u);
}

TEST_F(DecodeTest, AFailedWriteIsAFileErrorOfTheOutput) {
  // Every write to /dev/full fails: during decoding, on the second thread or with the last
  // buffer, it is never taken for bad input.
  const std::string huge = sample(6 << 20);
  struct Case {
    const char* name;
    std::string stored;
    const char* enc;
    std::uint64_t max_size;
  } cases[] = {
      {"large zstd, second thread", compress(huge), "zstd", UINT64_MAX},
      {"large raw, second thread", huge, "raw", UINT64_MAX},
      {"large raw, one thread", huge, "raw", 2 << 20},
      {"small zstd, last buffer", compress(sample(3000)), "zstd", 3000},
      {"second thread, only the last buffer", compress(sample(500000)), "zstd", UINT64_MAX},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    test::write_file(part(), c.stored);
    auto blob = decode_blob(part(), "/dev/full", c.enc, c.max_size);
    ASSERT_FALSE(blob.ok());
    EXPECT_EQ(blob.error().message(),
              "file error at /dev/full: No space left on device (os error 28)");
  }
}

TEST_F(DecodeTest, FileErrorsNameTheirFile) {
  auto missing = decode_blob(dir_ / "absent.part", decoded(), "zstd", UINT64_MAX);
  ASSERT_FALSE(missing.ok());
  EXPECT_EQ(missing.error().message(), "file error at " + (dir_ / "absent.part").string() +
                                           ": No such file or directory (os error 2)");

  test::write_file(part(), compress("x"));
  auto no_folder = decode_blob(part(), dir_ / "gone" / "blob.decoded", "zstd", UINT64_MAX);
  ASSERT_FALSE(no_folder.ok());
  EXPECT_EQ(no_folder.error().kind(), CoreError::Kind::File);
  EXPECT_EQ(no_folder.error().text(), (dir_ / "gone" / "blob.decoded").string());
}

}  // namespace
}  // namespace kvx
