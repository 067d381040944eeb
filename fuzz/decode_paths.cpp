// The same zstd bytes, in the same pieces, through the stream decoder and through the frame
// workers: both give the same outcome (error kind and text, or digest, size and oversize).
// Input: one byte choosing the piece size, one choosing the size limit, then the blob.
#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>

#include "fuzz_support.hpp"
#include "install/decode.hpp"

namespace {

struct Outcome {
  std::optional<kvx::CoreError::Kind> kind;
  std::string text;  // the error's, or the digest
  std::uint64_t size = 0;
  bool oversize = false;
};

Outcome decode(std::string_view blob, std::size_t piece, std::uint64_t max_size,
               kvx::DecodePath path, const std::filesystem::path& out_path) {
  using namespace kvx::fuzz;
  auto out = kvx::File::create(out_path);
  require(out.ok(), "creating the output");
  // One name for both paths: the texts are compared whole.
  kvx::BlobDecoder decoder(std::move(*out), "zstd", max_size, "blob", path);
  Outcome outcome;
  auto failed = [&](const kvx::CoreError& e) {
    outcome.kind = e.kind();
    outcome.text = e.text();
    return outcome;
  };
  for (std::size_t at = 0; at < blob.size(); at += piece) {
    if (auto fed = decoder.feed(blob.substr(at, piece)); !fed) {
      if (decoder.oversize()) break;
      return failed(fed.error());
    }
  }
  auto result = decoder.finish();
  if (!result) return failed(result.error());
  outcome.text = result->sha256;
  outcome.size = result->size;
  outcome.oversize = result->oversize;
  return outcome;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  using namespace kvx::fuzz;
  namespace fs = std::filesystem;
  if (size < 2) return 0;
  constexpr std::size_t kPieces[] = {1, 7, 18, 300, 4096, 65539, 131075, SIZE_MAX};
  constexpr std::uint64_t kLimits[] = {0, 1000, 100000, 4 << 20, UINT64_MAX};
  const std::size_t piece = kPieces[data[0] % std::size(kPieces)];
  const std::uint64_t max_size = kLimits[data[1] % std::size(kLimits)];
  const std::string_view blob(reinterpret_cast<const char*>(data + 2), size - 2);

  static const fs::path stream_out = scratch_dir() / "stream.decoded";
  static const fs::path frames_out = scratch_dir() / "frames.decoded";
  const Outcome stream = decode(blob, piece, max_size, kvx::DecodePath::Stream, stream_out);
  const Outcome frames = decode(blob, piece, max_size, kvx::DecodePath::Frames, frames_out);
  if (stream.kind != frames.kind || stream.text != frames.text || stream.size != frames.size ||
      stream.oversize != frames.oversize) {
    std::fprintf(stderr, "stream: %s (%llu)\nframes: %s (%llu)\n", stream.text.c_str(),
                 static_cast<unsigned long long>(stream.size), frames.text.c_str(),
                 static_cast<unsigned long long>(frames.size));
    require(false, "both paths give the same outcome");
  }
  return 0;
}
