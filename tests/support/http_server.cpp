/*
 * Wraps a cpp-httplib server on a loopback port. A single catch-all GET route sends every request
 * to dispatch, which records it and runs the handler installed for that exact path or else the
 * fallback. CONNECT requests are caught before routing. The constructor returns only once the
 * listening thread is running. Handlers and the request log are guarded by mutex_, so tests may
 * change handlers while requests are served.
 */
#include "support/http_server.hpp"

#include <stdexcept>

#if defined(__SANITIZE_THREAD__)
// Debian's cpp-httplib is not built with ThreadSanitizer, which then sees the library's memory
// accesses through libc's interceptors but not the inline atomics that order them.
extern "C" const char* __tsan_default_suppressions() {
  // Tells ThreadSanitizer to drop reports whose stacks pass through this library.
  return "called_from_lib:libcpp-httplib.so\n";
}
#endif

namespace kvx::test {

std::string SeenRequest::header(const std::string& name) const {
  // If a header is repeated, the first value found is returned.
  auto it = headers.find(name);
  return it == headers.end() ? std::string() : it->second;
}

HttpServer::HttpServer() {
  // Idle keep-alive connections would otherwise hold stop() for the library's 5 s.
  server_.set_keep_alive_timeout(1);
  // The ".*" pattern routes every path here; exact matching happens in dispatch.
  server_.Get(".*", [this](const httplib::Request& request, httplib::Response& response) {
    dispatch(request, response);
  });
  // A client that takes this server for its proxy asks for a tunnel: recorded, then refused.
  server_.set_pre_routing_handler([this](const httplib::Request& request, httplib::Response& r) {
    // Unhandled lets every non-CONNECT request continue to normal routing.
    if (request.method != "CONNECT") return httplib::Server::HandlerResponse::Unhandled;
    record(request);
    r.status = 403;
    return httplib::Server::HandlerResponse::Handled;
  });
  port_ = server_.bind_to_any_port("127.0.0.1");
  if (port_ <= 0) throw std::runtime_error("test HTTP server: cannot bind 127.0.0.1");
  thread_ = std::thread([this] {
    server_.listen_after_bind();
    listen_ended_ = true;
  });
  while (!server_.is_running() && !listen_ended_) std::this_thread::yield();
  if (listen_ended_) {
    // Joined before throwing, because the destructor never runs for a constructor that throws.
    thread_.join();
    throw std::runtime_error("test HTTP server: cannot listen on 127.0.0.1");
  }
}

HttpServer::~HttpServer() {
  stop();
}

void HttpServer::stop() {
  // After the first stop the thread is no longer joinable, so the destructor's second call does
  // nothing.
  if (!thread_.joinable()) return;
  server_.stop();
  thread_.join();
}

std::string HttpServer::base_url() const {
  return "http://127.0.0.1:" + std::to_string(port_);
}

std::string HttpServer::url(const std::string& path) const {
  return base_url() + path;
}

void HttpServer::on_get(const std::string& path, Handler handler) {
  std::lock_guard lock(mutex_);
  handlers_[path] = std::move(handler);
}

void HttpServer::serve(const std::string& path, std::string body, const std::string& content_type) {
  on_get(path, [body = std::move(body), content_type](const httplib::Request&,
                                                      httplib::Response& response) {
    response.status = 200;
    response.set_content(body, content_type.c_str());
  });
}

void HttpServer::serve_status(const std::string& path, int status, std::string body) {
  on_get(path,
         [status, body = std::move(body)](const httplib::Request&, httplib::Response& response) {
           response.status = status;
           response.set_content(body, "text/plain");
         });
}

void HttpServer::on_any_get(Handler handler) {
  std::lock_guard lock(mutex_);
  fallback_ = std::move(handler);
}

std::vector<SeenRequest> HttpServer::requests() const {
  std::lock_guard lock(mutex_);
  return requests_;
}

size_t HttpServer::request_count() const {
  std::lock_guard lock(mutex_);
  return requests_.size();
}

void HttpServer::clear_requests() {
  std::lock_guard lock(mutex_);
  requests_.clear();
}

void HttpServer::record(const httplib::Request& request) {
  std::lock_guard lock(mutex_);
  requests_.push_back(
      {request.method, request.target, request.path, request.headers, request.remote_port});
}

void HttpServer::dispatch(const httplib::Request& request, httplib::Response& response) {
  // Recorded before the handler runs, so a request whose handler blocks is already counted.
  record(request);
  Handler handler;
  {
    std::lock_guard lock(mutex_);
    auto it = handlers_.find(request.path);
    if (it != handlers_.end()) {
      // The handler is copied, so an on_get replacing it meanwhile does not affect this call.
      handler = it->second;
    } else {
      handler = fallback_;
    }
  }
  // The handler runs without the lock: it may block (slow bodies) or install other handlers.
  if (handler) {
    handler(request, response);
  } else {
    response.status = 404;
  }
}

}  // namespace kvx::test
