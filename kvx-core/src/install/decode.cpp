// decode_blob: libzstd streaming decompression (or a plain copy) into a HashingWriter.
#include "decode.hpp"

#include <zstd.h>

#include <memory>
#include <vector>

#include "install/hashing_writer.hpp"
#include "kvx/platform.hpp"

namespace kvx {
namespace {

namespace fs = std::filesystem;

// From this size on a second thread hashes and writes while the first decodes.
constexpr std::uint64_t kBackgroundFrom = 4 * 1024 * 1024;

// Why decoding stopped early, before the error text is framed.
struct Stop {
  std::string text;  // empty: stopped because the output passed the size limit
};

Stop stop_with(const CoreError& error) {
  return {error.kind() == CoreError::Kind::File ? error.os_error() : error.message()};
}

class Decoder {
 public:
  Decoder(File& in, HashingWriter& out, std::uint64_t max_size)
      : in_(in), out_(out), max_size_(max_size) {}

  // Returns nothing when every byte was decoded, else why it stopped.
  std::optional<Stop> zstd() {
    struct FreeDCtx {
      void operator()(ZSTD_DCtx* d) const { ZSTD_freeDCtx(d); }
    };
    std::vector<char> input(ZSTD_DStreamInSize());
    std::unique_ptr<ZSTD_DCtx, FreeDCtx> dctx(ZSTD_createDCtx());
    if (!dctx) return Stop{"out of memory"};
    for (std::size_t rc :
         {ZSTD_initDStream(dctx.get()), ZSTD_DCtx_loadDictionary(dctx.get(), nullptr, 0)}) {
      if (ZSTD_isError(rc)) return Stop{ZSTD_getErrorName(rc)};
    }
    bool frame_done = false;  // the last frame ended exactly where the input read so far ends
    for (;;) {
      auto n = in_.read(input.data(), input.size());
      if (!n) return stop_with(n.error());
      if (*n == 0) break;
      ZSTD_inBuffer in{input.data(), *n, 0};
      bool output_pending = false;
      while (in.pos < in.size || output_pending) {
        if (frame_done && in.pos < in.size) {
          // Another frame follows: decode it with the same parameters.
          ZSTD_DCtx_reset(dctx.get(), ZSTD_reset_session_only);
          frame_done = false;
        }
        // Decoded straight into the writer's buffer: no piece is copied on the way.
        auto room = out_.space();
        if (!room) return stop_with(room.error());
        ZSTD_outBuffer out{room->data(), room->size(), 0};
        const std::size_t rc = ZSTD_decompressStream(dctx.get(), &out, &in);
        if (ZSTD_isError(rc)) return Stop{ZSTD_getErrorName(rc)};
        if (auto stop = emit(out.pos)) return stop;
        // 0: the frame is decoded and flushed; a full output may hold back more of it.
        frame_done = rc == 0;
        output_pending = !frame_done && out.pos == out.size;
      }
    }
    if (!frame_done) return Stop{"incomplete frame"};
    return std::nullopt;
  }

  std::optional<Stop> copy() {
    for (;;) {
      auto room = out_.space();
      if (!room) return stop_with(room.error());
      auto n = in_.read(room->data(), room->size());
      if (!n) return stop_with(n.error());
      if (*n == 0) return std::nullopt;
      if (auto stop = emit(*n)) return stop;
    }
  }

 private:
  // Takes `size` bytes just placed in the writer's space, unless they pass the limit.
  std::optional<Stop> emit(std::size_t size) {
    if (size > max_size_ - out_.count()) return Stop{};
    out_.commit(size);
    return std::nullopt;
  }

  File& in_;
  HashingWriter& out_;
  std::uint64_t max_size_;
};

}  // namespace

Result<DecodedBlob> decode_blob(const fs::path& part, const fs::path& decoded, std::string_view enc,
                                std::uint64_t max_size) {
  auto in = File::open(part);
  KVX_TRY(in);
  auto out_file = File::create(decoded);
  KVX_TRY(out_file);
  HashingWriter writer(std::move(*out_file), max_size, max_size >= kBackgroundFrom);
  auto corrupt = [&](const std::string& text) {
    return CoreError::bad_data("corrupt download " + display_path(part) + ": " + text);
  };

  Decoder decoder(*in, writer, max_size);
  if (auto stop = enc == "zstd" ? decoder.zstd() : decoder.copy()) {
    if (stop->text.empty()) return DecodedBlob{{}, max_size + 1, true};
    return corrupt(stop->text);
  }
  auto finished = writer.finish();
  // A buffer written out while decoding went on failed: a failure of the decoding.
  if (!finished.earlier) return corrupt(stop_with(finished.earlier.error()).text);
  KVX_TRY(finished.last);
  KVX_TRY(writer.file().close());
  return DecodedBlob{writer.finish_hex(), writer.count(), false};
}

}  // namespace kvx
