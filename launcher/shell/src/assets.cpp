/*
 * Turns stored page files into responses. `brotli_decompress` inflates one complete brotli stream,
 * and `serve_page_file` looks a path up, inflates its bytes and attaches the headers the page is
 * served with.
 */
#include "kvx/shell/assets.hpp"

#include <brotli/decode.h>

#include <memory>

namespace kvx::shell {

std::optional<std::string> brotli_decompress(std::string_view compressed) {
  std::unique_ptr<BrotliDecoderState, decltype(&BrotliDecoderDestroyInstance)> state(
      BrotliDecoderCreateInstance(nullptr, nullptr, nullptr), &BrotliDecoderDestroyInstance);
  // Empty input also fails: the decoder reports that it needs more input, which lands on the final
  // return.
  if (!state) return std::nullopt;
  std::string out;
  size_t available_in = compressed.size();
  auto next_in = reinterpret_cast<const uint8_t*>(compressed.data());
  // Output is taken in 16 KiB chunks. `NEEDS_MORE_OUTPUT` means the chunk filled up, so decoding
  // resumes with a fresh buffer.
  for (;;) {
    uint8_t buffer[16384];
    size_t available_out = sizeof buffer;
    uint8_t* next_out = buffer;
    BrotliDecoderResult result = BrotliDecoderDecompressStream(state.get(), &available_in, &next_in,
                                                               &available_out, &next_out, nullptr);
    out.append(reinterpret_cast<const char*>(buffer), sizeof buffer - available_out);
    if (result == BROTLI_DECODER_RESULT_SUCCESS) {
      if (available_in != 0) return std::nullopt;  // bytes after the stream
      return out;
    }
    if (result == BROTLI_DECODER_RESULT_NEEDS_MORE_OUTPUT) continue;
    return std::nullopt;  // error, or input ended inside the stream
  }
}

std::optional<PageFile> serve_page_file(const AssetTable& assets, std::string_view csp,
                                        std::string_view path) {
  // This is an exact key lookup, so the path needs its leading slash: "index.html" misses where
  // "/index.html" hits.
  auto it = assets.find(path);
  if (it == assets.end()) return std::nullopt;
  auto body = brotli_decompress(it->second.brotli_bytes);
  if (!body) return std::nullopt;
  PageFile file{std::move(*body), {}};
  // WebKit drops the MIME type of a response that carries headers: Content-Type goes in them.
  file.headers.emplace_back("Content-Type", std::string(it->second.mime_type));
  // An empty policy adds no Content-Security-Policy header at all.
  if (!csp.empty()) file.headers.emplace_back("Content-Security-Policy", std::string(csp));
  return file;
}

}  // namespace kvx::shell
