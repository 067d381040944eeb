// The content server's HTTP client on libcurl: one easy handle per transfer, and one share handle
// (connections, DNS, TLS sessions) for every transfer of the client, so that the fetches of one
// command reuse their connections.
//
// Settings: the launcher's user agent, redirects followed (at most 10), proxies from the
// environment (http_proxy, https_proxy, no_proxy: libcurl's own handling), and no time-outs.
#pragma once

#include <curl/curl.h>

#include <functional>
#include <memory>
#include <mutex>
#include <string>
#include <string_view>

namespace kvx {

inline constexpr const char* kContentUserAgent = "dravencol-tesmavorin-launcher/0.1.0";

class HttpClient {
 public:
  // One GET. Fields beyond `url` are optional.
  struct Request {
    std::string url;
    // Receives the body of a 2xx answer piece by piece, as the transport delivers it; returning
    // false stops the transfer. The body of any other answer is never read.
    std::function<bool(std::string_view piece)> on_body;
    // Polled while the transfer runs (also while it waits); returning true stops it.
    std::function<bool()> should_stop;
    // Fails the transfer once no byte has arrived for this many seconds; 0 never does.
    long stall_seconds = 0;
  };

  // How a GET ended: exactly one of `completed`, a refused status, `stopped` or a transport error.
  struct Outcome {
    long status = 0;       // the final answer's status; 0 when none arrived
    std::string error;     // libcurl's description of a transport failure; empty otherwise
    bool stopped = false;  // on_body or should_stop ended the transfer
    bool completed() const { return error.empty() && !stopped && status >= 200 && status <= 299; }
    bool refused() const { return error.empty() && !stopped && !completed(); }
  };

  // A client with its own share handle. A client that cannot be built is a program fault: the
  // process stops with "http client".
  static std::shared_ptr<const HttpClient> create();

  ~HttpClient();
  HttpClient(const HttpClient&) = delete;
  HttpClient& operator=(const HttpClient&) = delete;

  // Safe to call from several threads at once.
  Outcome get(const Request& request) const;

 private:
  HttpClient() = default;
  static void lock(CURL*, curl_lock_data data, curl_lock_access, void* self);
  static void unlock(CURL*, curl_lock_data data, void* self);

  CURLSH* share_ = nullptr;
  mutable std::mutex locks_[CURL_LOCK_DATA_LAST];
};

}  // namespace kvx
