// BlobDecoder: zstd frames and raw copies into a hashed file, fed in pieces of any size, on the
// stream decoder and on the frame workers, and every way decoding can fail.
#include <gtest/gtest.h>
#define ZSTD_STATIC_LINKING_ONLY  // ZSTD_getFrameHeader
#include <zstd.h>

#include <atomic>
#include <cstdlib>
#include <new>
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

// A skippable frame holding `payload`: decoders pass over it.
std::string skippable(std::string_view payload) {
  std::string frame = "\x50\x2a\x4d\x18";
  for (int i = 0; i < 4; ++i) frame += static_cast<char>(payload.size() >> (8 * i));
  return frame + std::string(payload);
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
  // The name the decoder shows, as the fetch shows its temporary.
  std::filesystem::path temporary() const { return dir_ / ".blob.kvx-tmp"; }
  std::filesystem::path decoded() const { return dir_ / "blob.decoded"; }

  // Feeds `stored` in pieces of `piece` bytes, as a transfer hands them over.
  Result<DecodedBlob> decode(std::string_view stored, std::string_view enc,
                             std::uint64_t max_size = UINT64_MAX, std::size_t piece = 65536 + 3,
                             DecodePath path = DecodePath::Automatic,
                             const std::filesystem::path& out_path = {}) {
    auto out = File::create(out_path.empty() ? decoded() : out_path);
    if (!out) return std::move(out).error();
    BlobDecoder decoder(std::move(*out), enc, max_size, temporary(), path);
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
      {"skippable frames, the last one empty", skippable("meta") + compress(a) + skippable(""),
       "zstd", a},
      {"skippable frames, the last one empty, small limit",
       skippable("meta") + compress(a) + skippable(""), "zstd", a, a.size()},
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

TEST_F(DecodeTest, CorruptInputNamesTheTemporaryAndTheReason) {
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
    const std::string prefix = "corrupt download " + temporary().string() + ": ";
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
    auto blob = decode(c.stored, c.enc, c.max_size, 65536 + 3, DecodePath::Automatic, "/dev/full");
    ASSERT_FALSE(blob.ok());
    EXPECT_EQ(blob.error().message(),
              "file error at /dev/full: No space left on device (os error 28)");
  }
}

// One frame without a content size, as a stream compressor writes it.
std::string compress_unsized(std::string_view data) {
  ZSTD_CCtx* cctx = ZSTD_createCCtx();
  ZSTD_CCtx_setParameter(cctx, ZSTD_c_checksumFlag, 1);
  std::string out(ZSTD_compressBound(data.size()) + 64, '\0');
  ZSTD_outBuffer o{out.data(), out.size(), 0};
  ZSTD_inBuffer in{data.data(), data.size(), 0};
  EXPECT_FALSE(ZSTD_isError(ZSTD_compressStream2(cctx, &o, &in, ZSTD_e_continue)));
  ZSTD_inBuffer none{nullptr, 0, 0};
  EXPECT_EQ(ZSTD_compressStream2(cctx, &o, &none, ZSTD_e_end), 0u);
  ZSTD_freeCCtx(cctx);
  out.resize(o.pos);
  return out;
}

// `frame` (from compress_unsized) declaring a window of 2^log bytes, and with `content_size`
// declared in its header when given: the window only bounds how far back the frame may refer.
std::string with_window(std::string frame, unsigned log, std::optional<std::uint32_t> size = {}) {
  frame[5] = static_cast<char>((log - 10) << 3);  // exponent, no mantissa
  if (size) {
    frame[4] = static_cast<char>(frame[4] | 0x80);  // a content size of four bytes
    const char bytes[4] = {static_cast<char>(*size), static_cast<char>(*size >> 8),
                           static_cast<char>(*size >> 16), static_cast<char>(*size >> 24)};
    frame.insert(6, bytes, 4);
  }
  ZSTD_frameHeader header;
  EXPECT_EQ(ZSTD_getFrameHeader(&header, frame.data(), frame.size()), 0u);
  EXPECT_EQ(header.windowSize, 1ULL << log);
  return frame;
}

// What one decoding ended with: the error's kind and text, or the digest and size.
std::string outcome(const Result<DecodedBlob>& blob) {
  if (!blob)
    return "error " + std::to_string(static_cast<int>(blob.error().kind())) + " " +
           blob.error().text();
  return blob->sha256 + " " + std::to_string(blob->size) + (blob->oversize ? " oversize" : "");
}

TEST_F(DecodeTest, AWindowPastTheDefaultLimitIsRefusedOnEveryPath) {
  const std::string small = sample(5000);
  std::string good;  // frames for the workers
  for (int i = 0; i < 3; ++i) good += compress(sample(1 << 20));
  const std::string refused = "Frame requires too much memory for decoding";
  struct Case {
    const char* name;
    std::string stored;
    std::string content;  // empty: refused
  } cases[] = {
      {"a window of 2^28", with_window(compress_unsized(small), 28), ""},
      {"a window of 2^28 behind good frames", good + with_window(compress_unsized(small), 28), ""},
      // In one piece, a frame with its content size would be decoded in one pass, which applies
      // no window limit.
      {"a window of 2^28 with a content size",
       with_window(compress_unsized(small), 28, small.size()), ""},
      {"a window of 2^27", with_window(compress_unsized(small), 27), small},
      {"a window of 2^27 with a content size",
       with_window(compress_unsized(small), 27, small.size()), small},
  };
  for (const Case& c : cases) {
    for (const DecodePath path : {DecodePath::Automatic, DecodePath::Stream, DecodePath::Frames}) {
      for (const std::size_t piece : {std::size_t{7}, std::size_t{64 << 20}}) {
        SCOPED_TRACE(std::string(c.name) + ", path " + std::to_string(static_cast<int>(path)) +
                     ", pieces of " + std::to_string(piece));
        auto blob = decode(c.stored, "zstd", UINT64_MAX, piece, path);
        if (c.content.empty()) {
          ASSERT_FALSE(blob.ok());
          EXPECT_EQ(blob.error().kind(), CoreError::Kind::BadData);
          EXPECT_EQ(blob.error().text(),
                    "corrupt download " + temporary().string() + ": " + refused);
        } else {
          ASSERT_TRUE(blob.ok()) << blob.error().message();
          EXPECT_EQ(blob->sha256, sha256_hex(c.content));
        }
      }
    }
  }
}

TEST_F(DecodeTest, DamagedFramesGiveOneOutcomeOnEveryPathAndInAnyPieces) {
  // Frames with their content size (as most zstd writers make them) and without, damaged at
  // many places: every path and every cut gives the same outcome as the stream in 7-byte pieces.
  const std::string content = sample(300000);
  const std::string good = compress(sample(1 << 20));
  std::vector<std::string> frames = {compress(content), compress_checked(content),
                                     compress_unsized(content)};
  for (std::size_t f = 0; f < frames.size(); ++f) {
    const std::string& frame = frames[f];
    // Every byte of the header (its content size and window among them), then a spread.
    for (std::size_t at = 4; at < frame.size(); at += at < 24 ? 1 : frame.size() / 25 + 1) {
      std::string damaged = frame;
      damaged[at] = static_cast<char>(damaged[at] ^ 0x5A);
      for (const std::string& stored : {damaged, good + damaged + good}) {
        SCOPED_TRACE("frame " + std::to_string(f) + " damaged at " + std::to_string(at) +
                     (stored.size() > damaged.size() ? " among good frames" : ""));
        const std::string expected =
            outcome(decode(stored, "zstd", UINT64_MAX, 7, DecodePath::Stream));
        for (const DecodePath path : {DecodePath::Stream, DecodePath::Frames}) {
          for (const std::size_t piece : {std::size_t{4096}, std::size_t{64 << 20}}) {
            const std::string got = outcome(decode(stored, "zstd", UINT64_MAX, piece, path));
            EXPECT_EQ(got, expected)
                << "path " << static_cast<int>(path) << ", pieces of " << piece;
          }
        }
      }
    }
  }
}

TEST_F(DecodeTest, FramesAreDecodedByTheWorkersOnlyWhereTheyCan) {
  // Which path decoded how many frames: a hand-over that stopped working, or workers that never
  // ran, would still give the right bytes.
  std::string many, content;
  for (int i = 0; i < 12; ++i) {
    const std::string part = sample((1 << 20) + i * 1000);
    many += compress(part);
    content += part;
  }
  const std::string window = with_window(compress_unsized(sample(5000)), 28);
  struct Case {
    const char* name;
    std::string stored;
    DecodePath path;
    std::uint64_t parallel, stream;  // frames each path decodes
  } cases[] = {
      {"frames on the workers", many, DecodePath::Frames, 12, 0},
      {"frames on the stream", many, DecodePath::Stream, 0, 12},
      {"a frame too large for the workers, and the rest", compress(sample(5 << 20)) + many,
       DecodePath::Frames, 0, 13},
      {"a refused window behind good frames", many + window, DecodePath::Frames, 12, 0},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const DecodedFrames before = decoded_frames();
    (void)decode(c.stored, "zstd", UINT64_MAX, 65536 + 3, c.path);
    const DecodedFrames after = decoded_frames();
    EXPECT_EQ(after.parallel - before.parallel, c.parallel);
    EXPECT_EQ(after.stream - before.stream, c.stream);
  }
  // A large blob on several CPUs goes to the workers by itself.
  if (processor_count() >= 2) {
    const DecodedFrames before = decoded_frames();
    auto blob = decode(many, "zstd");
    ASSERT_TRUE(blob.ok());
    EXPECT_EQ(blob->sha256, sha256_hex(content));
    EXPECT_EQ(decoded_frames().parallel - before.parallel, 12u);
  }
}

// Frame buffers (4 MiB, allocated with new[]) fail while this is above zero, once each.
std::atomic<int> g_failing_frame_buffers{0};
constexpr std::size_t kFrameBufferBytes = 4 * 1024 * 1024;

TEST_F(DecodeTest, AFrameWhoseBufferCannotBeHadGivesItsMemoryBack) {
  std::string many;
  for (int i = 0; i < 8; ++i) many += compress(sample(1 << 20));
  // More failures than the process's share has frames: each one that kept its share would
  // leave the workers none.
  for (int i = 0; i < 8; ++i) {
    g_failing_frame_buffers = 1;
    EXPECT_THROW((void)decode(many, "zstd", UINT64_MAX, 65536 + 3, DecodePath::Frames),
                 std::bad_alloc);
  }
  g_failing_frame_buffers = 0;
  const DecodedFrames before = decoded_frames();
  auto blob = decode(many, "zstd", UINT64_MAX, 65536 + 3, DecodePath::Frames);
  ASSERT_TRUE(blob.ok()) << blob.error().message();
  EXPECT_EQ(decoded_frames().parallel - before.parallel, 8u);
}

}  // namespace
}  // namespace kvx

// Replaced for the test above: array allocations go to malloc, and a frame buffer fails on demand.
void* operator new[](std::size_t size) {
  if (size == kvx::kFrameBufferBytes) {
    int failing = kvx::g_failing_frame_buffers.load();
    while (failing > 0 &&
           !kvx::g_failing_frame_buffers.compare_exchange_weak(failing, failing - 1)) {
    }
    if (failing > 0) throw std::bad_alloc();
  }
  if (void* p = std::malloc(size == 0 ? 1 : size)) return p;
  throw std::bad_alloc();
}
void operator delete[](void* p) noexcept {
  std::free(p);
}
void operator delete[](void* p, std::size_t) noexcept {
  std::free(p);
}
