// ContentSource::download: a blob streamed to a sink piece by piece, never held whole.
#include <vector>

#include "kvx/http_client.hpp"
#include "kvx/http_status.hpp"
#include "kvx/platform.hpp"
#include "kvx/source.hpp"
#include "kvx/transfer_limits.hpp"

namespace kvx {
namespace {

namespace fs = std::filesystem;

// Local files reach the sink in pieces of at most 1 MiB (1 << 20 bytes).
constexpr std::size_t kLocalPieceSize = 1 << 20;

// Uses the caller's own error from the control when it supplies one, else a fetch error that names
// the byte bound.
CoreError too_large_error(std::string_view path, const TransferControl& control) {
  if (control.too_large) return *control.too_large;
  return CoreError::fetch(std::string(path) + ": " + too_large_text(control.max_bytes));
}

// Returns the number of bytes the sink accepted; pieces arrive as the HTTP client delivers them.
Result<std::uint64_t> download_http(const ContentSource::Http& http, std::string_view path,
                                    const ContentSource::BodySink& sink,
                                    const TransferControl& control) {
  std::uint64_t written = 0;
  std::optional<CoreError> sink_error;
  HttpClient::Request request;
  request.url = http.base + "/" + std::string(path);
  request.should_stop = control.should_stop;
  request.max_body_bytes = control.max_bytes;
  request.receive_buffer_bytes = kBlobReceiveBufferBytes;
  // A failing sink keeps its error and refuses the piece, which ends the transfer; `written`
  // counts accepted pieces only.
  request.on_body = [&](std::string_view piece) {
    if (auto status = sink(piece); !status) {
      sink_error = std::move(status).error();
      return false;
    }
    written += piece.size();
    return true;
  };
  const HttpClient::Outcome outcome = http.client->get(request);
  // The client reports a refused piece as `stopped`, so the sink's own error is checked first to
  // keep the real cause.
  if (sink_error) return std::move(*sink_error);
  if (!outcome.error.empty()) return CoreError::fetch(std::string(path) + ": " + outcome.error);
  if (outcome.stopped) return transfer_stopped(path);
  if (outcome.too_large) return too_large_error(path, control);
  if (!outcome.completed())
    return CoreError::fetch(std::string(path) + ": " + http_status_text(outcome.status));
  return written;
}

Result<std::uint64_t> download_local(const ContentSource::Local& local, std::string_view path,
                                     const ContentSource::BodySink& sink,
                                     const TransferControl& control) {
  const fs::path src = join_manifest_path(local.root, path);
  // As get() opens local files: never waiting at the open (a FIFO), regular files only.
  auto in = File::open_regular(src);
  if (!in) {
    const CoreError& error = in.error();
    return CoreError::fetch(display_path(src) + ": " + error.os_error());
  }
  std::vector<char> buffer(kLocalPieceSize);
  std::uint64_t written = 0;
  for (;;) {
    // should_stop is polled once per piece, so a stop waits for at most one read.
    if (control.should_stop && control.should_stop()) return transfer_stopped(path);
    auto n = in->read(buffer.data(), buffer.size());
    KVX_TRY(n);
    // A read of 0 bytes is end of file.
    if (*n == 0) return written;
    // Subtracting avoids overflow, since `written` never exceeds max_bytes. With a 3 MiB bound and
    // 2.5 MiB written, a full 1 MiB piece fails before the sink sees any of it.
    if (*n > control.max_bytes - written) return too_large_error(path, control);
    KVX_TRY(sink(std::string_view(buffer.data(), *n)));
    written += *n;
  }
}

}  // namespace

// Both download paths use this, so a stopped transfer reads the same from HTTP and from local
// sources.
CoreError transfer_stopped(std::string_view path) {
  return CoreError::fetch(std::string(path) + ": transfer stopped");
}

// Dispatches on the source kind.
Result<std::uint64_t> ContentSource::download(std::string_view path, const BodySink& sink,
                                              const TransferControl& control) const {
  return http() ? download_http(*http(), path, sink, control)
                : download_local(*local(), path, sink, control);
}

}  // namespace kvx
