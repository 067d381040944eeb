// decode_blob: zstd frames and raw copies into a hashed file, and every way decoding can fail.
#include <gtest/gtest.h>
#include <zstd.h>

#include <string>
#include <vector>

#include "kvx/decode.hpp"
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

  Result<DecodedBlob> decode(std::string_view stored, std::string_view enc,
                             std::uint64_t max_size = UINT64_MAX) {
    test::write_file(part(), stored);
    return decode_blob(part(), decoded(), enc, max_size);
  }

  test::TempDir dir_;
};

TEST_F(DecodeTest, DecodesEveryEncodingToTheOriginalBytes) {
  const std::string big = sample(1 << 20);  // many input buffers and output pieces
  const std::string a = sample(5000), b = "second frame\n";
  struct Case {
    const char* name;
    std::string stored;
    const char* enc;
    std::string expected;
  } cases[] = {
      {"one zstd frame", compress(big), "zstd", big},
      {"frames one behind the other", compress(a) + compress(b) + compress(""), "zstd", a + b},
      {"an empty frame", compress(""), "zstd", ""},
      {"raw", big, "raw", big},
      {"raw, zero bytes", "", "raw", ""},
      {"any other enc is a copy", compress(b), "ZSTD", compress(b)},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    auto blob = decode(c.stored, c.enc);
    ASSERT_TRUE(blob.ok()) << blob.error().message();
    EXPECT_FALSE(blob->oversize);
    EXPECT_EQ(blob->size, c.expected.size());
    EXPECT_EQ(blob->sha256, sha256_hex(c.expected));
    EXPECT_EQ(test::read_file(decoded()), c.expected);
  }
}

TEST_F(DecodeTest, CorruptInputNamesThePartFileAndTheReason) {
  const std::string frame = compress(sample(100000));
  std::string flipped = frame;
  flipped[flipped.size() / 2] ^= 0x55;
  flipped[flipped.size() / 2 + 1] ^= 0x55;
  struct Case {
    const char* name;
    std::string stored;
    std::string reason;  // empty: any libzstd error name
  } cases[] = {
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
    // Both files stay for the next install to overwrite.
    EXPECT_TRUE(std::filesystem::exists(part()));
    EXPECT_TRUE(std::filesystem::exists(decoded()));
  }
}

TEST_F(DecodeTest, StopsOnceTheOutputPassesTheLimit) {
  // 8 MiB of zeros compress to a few hundred bytes: without the limit the whole would be written.
  const std::string bomb = compress(std::string(8 << 20, '\0'));
  for (const char* enc : {"zstd", "raw"}) {
    SCOPED_TRACE(enc);
    const std::string stored = std::string(enc) == "zstd" ? bomb : sample(20000);
    auto blob = decode(stored, enc, 10000);
    ASSERT_TRUE(blob.ok()) << blob.error().message();
    EXPECT_TRUE(blob->oversize);
    EXPECT_GT(blob->size, 10000u);
    EXPECT_LE(std::filesystem::file_size(decoded()), 10000u);
  }
  auto exact = decode(sample(10000), "raw", 10000);
  ASSERT_TRUE(exact.ok());
  EXPECT_FALSE(exact->oversize);
  EXPECT_EQ(exact->size, 10000u);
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
