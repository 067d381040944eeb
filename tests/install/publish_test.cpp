// The release publisher: its trees are what the launcher reads, signed with the test key.
#include <gtest/gtest.h>

#include <filesystem>
#include <map>
#include <set>
#include <string>

#include "install/decode.hpp"
#include "kvx/digest.hpp"
#include "kvx/format.hpp"
#include "kvx/signature.hpp"
#include "publisher.hpp"
#include "support/temp_dir.hpp"

namespace kvx {
namespace {

namespace fs = std::filesystem;

// Fills the bytes from a 64-bit xorshift state, taking each byte from its low 8 bits. seed + 1
// times an odd constant keeps the start state nonzero, since a zero state would stay zero.
std::string random_bytes(size_t size, unsigned seed) {
  std::string s(size, '\0');
  std::uint64_t x = 0x9E3779B97F4A7C15ull * (seed + 1);
  for (char& c : s) {
    x ^= x << 13, x ^= x >> 7, x ^= x << 17;
    c = static_cast<char>(x);
  }
  return s;
}

// Each test gets its own input and output folders. SetUp fills the input and options() points a
// publish at both.
class PublishTest : public ::testing::Test {
 protected:
  // The digest of the published blob of `e` as the launcher decodes it.
  Result<DecodedBlob> decode_stored(const fs::path& tree, const FileEntry& e) {
    // Streams the whole stored blob through the launcher's decoder into a scratch file in the
    // input folder. The returned digest is compared with the manifest's.
    auto out = File::create(input_ / "check");
    if (!out) return std::move(out).error();
    BlobDecoder decoder(std::move(*out), e.enc, e.size, tree / blob_path(e));
    KVX_TRY(decoder.feed(test::read_file(tree / blob_path(e))));
    return decoder.finish();
  }

  // Inputs chosen for encoding: random bytes, two equal 40,000-byte runs of one letter that can
  // share a blob, a small script and an empty file.
  void SetUp() override {
    input_.write("bin/game", "#!/bin/sh\necho game\n");
    input_.write("data/noise.bin", random_bytes(50000, 1));
    input_.write("data/text.txt", std::string(40000, 'a'));
    input_.write("data/copy.txt", std::string(40000, 'a'));
    input_.write("empty", "");
  }

  // The launch map gives the linux entry point, checked back in the manifest.
  publish::PublishOptions options() const {
    publish::PublishOptions o;
    o.input = input_.path();
    o.output = tree_.path();
    o.private_key = KVX_FIXTURES_DIR "/release_test_key.pem";
    o.version = "1.2.0";
    o.created_utc = "2026-01-01T00:00:00Z";
    o.launch["linux"] = "bin/game";
    return o;
  }

  test::TempDir input_, tree_;
};

TEST_F(PublishTest, WritesASignedReleaseTheLauncherAccepts) {
  auto release = publish::publish_release(options());
  ASSERT_TRUE(release.ok()) << release.error().message();

  EXPECT_EQ(release->manifest_path, "manifests/1.2.0.json");
  EXPECT_EQ(tree_.read("manifests/1.2.0.json"), release->manifest_bytes);
  EXPECT_EQ(sha256_hex(release->manifest_bytes), release->manifest_sha256);
  const std::string key = test::read_file(KVX_FIXTURES_DIR "/release_test_key.pub");
  EXPECT_TRUE(verify_manifest_signature(key, release->manifest_bytes,
                                        tree_.read("manifests/1.2.0.json.sig"))
                  .ok());

  // The channel pointer must name this version's manifest and the digest of its exact bytes.
  auto pointer = parse_channel_pointer(tree_.read("channels/stable.json"));
  ASSERT_TRUE(pointer.ok()) << pointer.error().message();
  EXPECT_EQ(pointer->format, 1u);
  EXPECT_EQ(pointer->channel, "stable");
  EXPECT_EQ(pointer->version, "1.2.0");
  EXPECT_EQ(pointer->manifest, "manifests/1.2.0.json");
  EXPECT_EQ(pointer->manifest_sha256, release->manifest_sha256);

  auto manifest = parse_manifest(release->manifest_bytes);
  ASSERT_TRUE(manifest.ok()) << manifest.error().message();
  EXPECT_EQ(manifest->version, "1.2.0");
  EXPECT_EQ(manifest->channel, "stable");
  EXPECT_EQ(manifest->created_utc, "2026-01-01T00:00:00Z");
  EXPECT_EQ(manifest->launch, (std::map<std::string, std::string>{{"linux", "bin/game"}}));

  // Every entry's blob decodes to the input file, and auto picks the smaller encoding.
  std::map<std::string, std::string> enc_of;
  std::uint64_t total = 0;
  for (const FileEntry& e : manifest->files) {
    SCOPED_TRACE(e.path);
    const std::string content = input_.read(e.path);
    EXPECT_EQ(e.size, content.size());
    EXPECT_EQ(e.sha256, sha256_hex(content));
    EXPECT_EQ(e.stored_size, fs::file_size(tree_ / blob_path(e)));
    auto decoded = decode_stored(tree_.path(), e);
    ASSERT_TRUE(decoded.ok()) << decoded.error().message();
    EXPECT_EQ(decoded->sha256, e.sha256);
    enc_of[e.path] = e.enc;
    total += e.size;
  }
  EXPECT_EQ(manifest->total_size, total);
  // Random bytes and the small script stay raw, the repeated-letter files are stored compressed,
  // and the empty file stays raw.
  EXPECT_EQ(enc_of, (std::map<std::string, std::string>{{"bin/game", "raw"},
                                                        {"data/copy.txt", "zstd"},
                                                        {"data/noise.bin", "raw"},
                                                        {"data/text.txt", "zstd"},
                                                        {"empty", "raw"}}));
}

TEST_F(PublishTest, ForcedEncodingsAndFrames) {
  // Each forced encoding applies to every entry, including the empty file and the random bytes.
  for (auto [encoding, enc] : {std::pair{publish::BlobEncoding::Raw, "raw"},
                               std::pair{publish::BlobEncoding::Zstd, "zstd"}}) {
    test::TempDir tree;
    auto o = options();
    o.output = tree.path();
    o.encoding = encoding;
    o.frame_bytes = 16384;
    auto release = publish::publish_release(o);
    ASSERT_TRUE(release.ok()) << release.error().message();
    auto manifest = parse_manifest(release->manifest_bytes);
    ASSERT_TRUE(manifest.ok());
    std::set<std::string> blobs;
    for (const FileEntry& e : manifest->files) {
      EXPECT_EQ(e.enc, enc) << e.path;
      blobs.insert(blob_path(e));
      auto decoded = decode_stored(tree.path(), e);
      ASSERT_TRUE(decoded.ok()) << decoded.error().message();
      EXPECT_EQ(decoded->sha256, e.sha256);
    }
    EXPECT_EQ(blobs.size(), 4u);  // the two equal files share one blob
  }
  // 50000 bytes of noise in 16 KiB frames make four frames: a decoder that stops after the first
  // frame would fail the digest check above; here the frame count itself is checked.
  test::TempDir tree;
  auto o = options();
  o.output = tree.path();
  o.encoding = publish::BlobEncoding::Zstd;
  o.frame_bytes = 16384;
  auto release = publish::publish_release(o);
  ASSERT_TRUE(release.ok());
  // The blob lives under blobs/, in a folder named by the first two hex digits of its digest, with
  // a .zst suffix for compressed blobs.
  const std::string blob =
      tree.read("blobs/" + sha256_hex(input_.read("data/noise.bin")).substr(0, 2) + "/" +
                sha256_hex(input_.read("data/noise.bin")) + ".zst");
  size_t frames = 0;
  // Each occurrence of the searched byte sequence counts as one frame, and the search resumes one
  // byte past every hit. 50,000 / 16,384 rounds up to 4.
  for (size_t at = 0; (at = blob.find("\x28\xB5\x2F\xFD", at)) != std::string::npos; ++at) ++frames;
  EXPECT_EQ(frames, 4u);
}

TEST_F(PublishTest, ASecondReleaseMovesTheChannelAndKeepsTheFirst) {
  ASSERT_TRUE(publish::publish_release(options()).ok());
  input_.write("data/text.txt", "changed");
  auto o = options();
  o.version = "1.3.0";
  auto second = publish::publish_release(o);
  ASSERT_TRUE(second.ok());
  EXPECT_TRUE(fs::exists(tree_ / "manifests/1.2.0.json"));
  EXPECT_EQ(parse_channel_pointer(tree_.read("channels/stable.json"))->version, "1.3.0");
}

// Given the public key file, the publish fails before any channel pointer is written.
TEST_F(PublishTest, RefusesAKeyThatIsNotAnEd25519PrivateKey) {
  auto o = options();
  o.private_key = KVX_FIXTURES_DIR "/release_test_key.pub";
  auto release = publish::publish_release(o);
  ASSERT_FALSE(release.ok());
  EXPECT_FALSE(fs::exists(tree_ / "channels/stable.json"));
}

}  // namespace
}  // namespace kvx
