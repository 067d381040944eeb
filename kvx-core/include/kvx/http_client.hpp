// The launcher's one HTTP client on libcurl. It owns libcurl's global initialisation, the easy
// handle of each transfer, the options every client shares (redirects, at most 10, over http and
// https only; proxies from the environment as libcurl reads http_proxy, https_proxy and no_proxy;
// the stall rule of transfer_limits.hpp) and the streaming of a body into a sink. The content
// source, the news probe and the self-updater only configure it.
//
// One client holds a share handle (connections, DNS, TLS sessions), so that every transfer of
// one client reuses its connections.
#pragma once

#include <chrono>
#include <cstdint>
#include <functional>
#include <limits>
#include <memory>
#include <optional>
#include <string>
#include <string_view>

namespace kvx {

inline constexpr const char* kContentUserAgent = "dravencol-tesmavorin-launcher/0.1.0";

// The stall rule's window for every later transfer (kStallWindow unless changed); tests shorten it.
void set_stall_window(std::chrono::milliseconds window);
std::chrono::milliseconds stall_window();

class HttpClient {
 public:
  // What every transfer of one client shares.
  struct Settings {
    std::string user_agent;                 // empty: no User-Agent header
    bool http1_only = false;                // HTTP/1.1 even where HTTP/2 could be negotiated
    std::chrono::seconds connect_limit{0};  // 0: libcurl's default
  };

  // One GET. Fields beyond `url` are optional.
  struct Request {
    std::string url;
    // The sink: receives the body of a 2xx answer piece by piece, as the transport delivers it;
    // returning false stops the transfer. The body of any other answer is never read.
    std::function<bool(std::string_view piece)> on_body;
    // Called once before the first piece with the length the answer announces (nothing without
    // a usable Content-Length).
    std::function<void(std::optional<std::uint64_t> length)> on_length;
    // Polled while the transfer runs (also while it waits); returning true stops it.
    std::function<bool()> should_stop;
    // A body longer than this ends the transfer before the piece that passes it is handed on.
    std::uint64_t max_body_bytes = std::numeric_limits<std::uint64_t>::max();
    // The whole exchange, from connecting to the last byte; 0: no such limit.
    std::chrono::milliseconds overall_limit{0};
    // libcurl's receive buffer; 0: its default.
    long receive_buffer_bytes = 0;
  };

  // How a GET ended: completed, a refused status, stopped, too large, or a transport error.
  struct Outcome {
    long status = 0;         // the final answer's status; 0 when none arrived
    std::string error;       // the description of a transport failure (a stall included)
    bool stopped = false;    // on_body or should_stop ended the transfer
    bool too_large = false;  // the body passed max_body_bytes
    bool completed() const {
      return error.empty() && !stopped && !too_large && status >= 200 && status <= 299;
    }
  };

  // A client that cannot be built is a program fault: the process stops with "http client".
  static std::shared_ptr<const HttpClient> create(Settings settings);

  ~HttpClient();
  HttpClient(const HttpClient&) = delete;
  HttpClient& operator=(const HttpClient&) = delete;

  // Safe to call from several threads at once.
  Outcome get(const Request& request) const;

 private:
  struct Shared;
  HttpClient(Settings settings);

  Settings settings_;
  std::unique_ptr<Shared> shared_;
};

// "response larger than <n> bytes": the text of a body that passed its bound.
std::string too_large_text(std::uint64_t max_bytes);

}  // namespace kvx
