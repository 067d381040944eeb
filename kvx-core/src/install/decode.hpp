// Decoding a stored blob as its bytes arrive: zstd-decoded or copied into a file, hashed while
// written.
#pragma once

#include <cstdint>
#include <filesystem>
#include <memory>
#include <string>
#include <string_view>

#include "kvx/error.hpp"
#include "kvx/platform.hpp"

namespace kvx {

struct DecodedBlob {
  std::string sha256;      // digest text of the decoded bytes
  std::uint64_t size = 0;  // decoded byte count
  // The input decodes to more than the allowed size: decoding stopped there, `sha256` is empty
  // and `size` is past the limit.
  bool oversize = false;
};

// Which decoder takes the frames of a zstd blob. Both give the same output, digest, error kind
// and text for the same bytes; only tests choose.
enum class DecodePath {
  Automatic,  // frames on worker threads for large blobs on several CPUs, else the stream
  Stream,     // the stream decoder alone
  Frames,     // frames on worker threads whatever the blob's size and the CPUs
};

// Frames decoded in this process so far, by the path that decoded them: lets a test see which
// path ran.
struct DecodedFrames {
  std::uint64_t parallel = 0;  // decoded whole on a worker thread
  std::uint64_t stream = 0;    // decoded by the stream decoder
};
DecodedFrames decoded_frames();

// Decodes the stored bytes handed to feed() into `out`, from its start: zstd frames one behind
// the other when `enc` is "zstd", a plain copy otherwise. Stops once the output would pass
// `max_size` bytes, so a small blob cannot fill the disk. `name` is the path shown in the texts
// of bytes that do not decode. A frame whose window passes libzstd's default limit (2^27 + 1
// bytes) is refused on every path.
class BlobDecoder {
 public:
  BlobDecoder(File out, std::string_view enc, std::uint64_t max_size,
              const std::filesystem::path& name, DecodePath path = DecodePath::Automatic);
  ~BlobDecoder();
  BlobDecoder(const BlobDecoder&) = delete;
  BlobDecoder& operator=(const BlobDecoder&) = delete;

  // Takes the next piece of the stored blob. Errors: BadData "corrupt download <name>: <zstd
  // text>" for bytes that do not decode, `File` for `out` when a write fails, and once the output
  // passes `max_size` an error with oversize() set. The first error ends the decoding.
  Status feed(std::string_view piece);
  // After the last piece: the digest and length of everything written, or oversize. Errors:
  // BadData "corrupt download <name>: incomplete frame" for input that ends inside a frame (an
  // empty input included), `File` for `out` when writing it out or closing fails.
  Result<DecodedBlob> finish();

  bool oversize() const;

 private:
  struct State;
  std::unique_ptr<State> state_;
};

}  // namespace kvx
