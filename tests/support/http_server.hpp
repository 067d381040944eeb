// An HTTP server inside the test process, on an ephemeral loopback port.
//
// Tests install handlers by exact path at any time (also while requests run); every request is
// recorded so that a test can look at what the server saw (target, headers). A CONNECT request
// (the server taken for a proxy of https addresses) is recorded and refused with 403.
#pragma once

#include <httplib.h>

#include <gtest/gtest.h>

#include <atomic>
#include <functional>
#include <map>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

namespace kvx::test {

// What the server saw of one request.
struct SeenRequest {
  std::string method;
  std::string target;  // the request line's target as sent (absolute form through a proxy)
  std::string path;    // the decoded path
  httplib::Headers headers;
  int remote_port = 0;  // the client's port: equal for requests over one connection

  std::string header(const std::string& name) const;  // "" when absent
};

class HttpServer {
 public:
  using Handler = std::function<void(const httplib::Request&, httplib::Response&)>;

  // Binds 127.0.0.1 on a free port and serves on a thread of its own until destroyed.
  HttpServer();
  ~HttpServer();
  HttpServer(const HttpServer&) = delete;
  HttpServer& operator=(const HttpServer&) = delete;

  int port() const { return port_; }
  // "http://127.0.0.1:<port>", no trailing '/'.
  std::string base_url() const;
  // base_url() + path; `path` begins with '/'.
  std::string url(const std::string& path) const;

  // GET `path` (exact match, e.g. "/channels/stable.json") is answered by `handler`.
  void on_get(const std::string& path, Handler handler);
  // GET `path` answers 200 with `body`.
  void serve(const std::string& path, std::string body,
             const std::string& content_type = "application/octet-stream");
  // GET `path` answers `status` with `body`.
  void serve_status(const std::string& path, int status, std::string body = {});
  // Every GET without its own handler goes here (default: 404 with an empty body).
  void on_any_get(Handler handler);

  std::vector<SeenRequest> requests() const;
  size_t request_count() const;
  void clear_requests();

  // The underlying server, for settings a test needs before requests arrive.
  httplib::Server& raw() { return server_; }

  // Stops serving and joins the thread; the destructor calls it too.
  void stop();

 private:
  void record(const httplib::Request& request);
  void dispatch(const httplib::Request& request, httplib::Response& response);

  httplib::Server server_;
  int port_ = -1;
  std::thread thread_;
  std::atomic<bool> listen_ended_{false};

  mutable std::mutex mutex_;
  std::map<std::string, Handler> handlers_;
  Handler fallback_;
  std::vector<SeenRequest> requests_;
};

// A fixture that owns one running server.
class HttpServerTest : public ::testing::Test {
 protected:
  HttpServer http_;
};

}  // namespace kvx::test
