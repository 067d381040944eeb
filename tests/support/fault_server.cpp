/*
 * Runs a deliberately misbehaving HTTP server on raw loopback sockets, one thread per connection.
 * The constructor binds and starts an acceptor thread. For each accepted socket, accept_loop
 * starts an answer thread. answer reads the request head and takes the path. Under mu_ it looks up
 * a body (from serve() or the folder) and any fault, then sends a proper reply or the fault's
 * behaviour before closing. The destructor relies on stopping_ and shutdown() to wake every
 * blocked thread before joining them, and mu_ guards all state shared with those threads.
 */
#include "support/fault_server.hpp"

#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <optional>
#include <stdexcept>

#include "support/temp_dir.hpp"

namespace kvx::test {
namespace {

using namespace std::chrono_literals;

// Size of the OneGiB body, 2^30 = 1073741824 bytes, announced as Content-Length and then sent in
// 64 KiB filler chunks.
constexpr std::uint64_t kOneGiB = 1ull << 30;

// Loops because send may take only part of the bytes. MSG_NOSIGNAL turns a departed client into an
// error instead of a SIGPIPE. The false result is what ends the fault loops below.
bool send_all(int fd, std::string_view bytes) {
  while (!bytes.empty()) {
    const ssize_t n = ::send(fd, bytes.data(), bytes.size(), MSG_NOSIGNAL);
    if (n <= 0) return false;
    bytes.remove_prefix(static_cast<std::size_t>(n));
  }
  return true;
}

// True once the client closed its side (or the socket was shut down).
bool peer_gone(int fd) {
  // A zero timeout makes poll only look at the current state, never wait.
  pollfd p{fd, POLLIN | POLLRDHUP, 0};
  if (::poll(&p, 1, 0) <= 0) return false;
  char c;
  // A readable socket whose one-byte peek returns 0 is at end of stream; peeking leaves any real
  // data unread.
  return (p.revents & (POLLRDHUP | POLLHUP | POLLERR)) != 0 ||
         ::recv(fd, &c, 1, MSG_PEEK | MSG_DONTWAIT) == 0;
}

// Any status other than 200 is labelled Not Found. Without a length, the body ends only when the
// connection closes. Example: head(5) gives "HTTP/1.1 200 OK\r\nConnection:
// close\r\nContent-Length: 5\r\n\r\n".
std::string head(std::optional<std::uint64_t> length, int status = 200) {
  std::string text = "HTTP/1.1 " + std::to_string(status) + (status == 200 ? " OK" : " Not Found") +
                     "\r\nConnection: close\r\n";
  if (length) text += "Content-Length: " + std::to_string(*length) + "\r\n";
  return text + "\r\n";
}

}  // namespace

FaultServer::FaultServer() {
  listen_fd_ = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  // sin_port stays 0, so bind lets the kernel pick a free port, which getsockname then reads back
  // into `address`.
  sockaddr_in address{};
  address.sin_family = AF_INET;
  address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  socklen_t size = sizeof address;
  if (listen_fd_ < 0 || ::bind(listen_fd_, reinterpret_cast<sockaddr*>(&address), size) != 0 ||
      ::listen(listen_fd_, 64) != 0 ||
      ::getsockname(listen_fd_, reinterpret_cast<sockaddr*>(&address), &size) != 0) {
    throw std::runtime_error("fault server: cannot listen on 127.0.0.1");
  }
  port_ = ntohs(address.sin_port);
  acceptor_ = std::thread([this] { accept_loop(); });
}

FaultServer::~FaultServer() {
  // stopping_ is set before the shutdown so that the accept failure this causes ends accept_loop
  // instead of being retried.
  stopping_ = true;
  ::shutdown(listen_fd_, SHUT_RDWR);
  acceptor_.join();
  ::close(listen_fd_);
  std::vector<std::thread> connections;
  {
    std::lock_guard lock(mu_);
    // Shutting the sockets down wakes answer threads blocked in recv or send. The threads are
    // joined outside mu_ because each answer takes mu_ once more at its end.
    for (int fd : open_fds_) ::shutdown(fd, SHUT_RDWR);
    connections.swap(connections_);
  }
  for (std::thread& t : connections) t.join();
}

std::string FaultServer::base_url() const {
  return "http://127.0.0.1:" + std::to_string(port_);
}

void FaultServer::serve_folder(std::filesystem::path root) {
  std::lock_guard lock(mu_);
  root_ = std::move(root);
}

void FaultServer::serve(const std::string& path, std::string body) {
  std::lock_guard lock(mu_);
  bodies_[path] = std::move(body);
}

void FaultServer::set_fault(const std::string& path, Fault fault) {
  std::lock_guard lock(mu_);
  faults_[path] = fault;
}

void FaultServer::heal() {
  std::lock_guard lock(mu_);
  faults_.clear();
}

void FaultServer::accept_loop() {
  for (;;) {
    const int fd = ::accept4(listen_fd_, nullptr, nullptr, SOCK_CLOEXEC);
    if (fd < 0) {
      if (stopping_) return;
      continue;
    }
    std::lock_guard lock(mu_);
    // Checked under mu_ so that no thread is added after the destructor has taken connections_.
    if (stopping_) {
      ::close(fd);
      return;
    }
    open_fds_.push_back(fd);
    connections_.emplace_back([this, fd] { answer(fd); });
  }
}

void FaultServer::answer(int fd) {
  std::string request;
  char buffer[4096];
  // Reads only up to the blank line that ends the headers; a client that closes early leaves
  // whatever arrived.
  while (request.find("\r\n\r\n") == std::string::npos) {
    const ssize_t n = ::recv(fd, buffer, sizeof buffer, 0);
    if (n <= 0) break;
    request.append(buffer, static_cast<std::size_t>(n));
  }
  // The path lies between the first two spaces: "GET /a.json HTTP/1.1" gives "/a.json". A query
  // string stays part of it, so keys must match exactly.
  const std::size_t from = request.find(' ') + 1;
  const std::string path = request.substr(from, request.find(' ', from) - from);

  std::optional<std::string> body;
  std::optional<Fault> fault;
  {
    std::lock_guard lock(mu_);
    if (auto it = bodies_.find(path); it != bodies_.end()) {
      body = it->second;
    } else if (!root_.empty() && path.starts_with('/') && path.find("..") == std::string::npos) {
      const std::filesystem::path file = root_ / path.substr(1);
      std::error_code ec;
      if (std::filesystem::is_regular_file(file, ec)) body = read_file(file);
    }
    // A fault applies even to a path with no body, in which case `proper` is empty.
    if (auto it = faults_.find(path); it != faults_.end()) fault = it->second;
  }
  // Waits up to `time` for the server's end or the client's departure; false when either came.
  auto wait = [&](std::chrono::milliseconds time) {
    for (auto end = std::chrono::steady_clock::now() + time; std::chrono::steady_clock::now() < end;
         std::this_thread::sleep_for(20ms)) {
      if (stopping_ || peer_gone(fd)) return false;
    }
    return true;
  };
  const std::string filler(64 * 1024, 'x');
  const std::string proper = body.value_or("");

  if (!fault) {
    // Without a fault, an unknown path gets 404 with Content-Length 0.
    send_all(fd, body ? head(body->size()) + *body : head(0, 404));
  } else {
    switch (*fault) {
      case Fault::EndlessBody:
        if (send_all(fd, head(std::nullopt)))
          while (!stopping_ && send_all(fd, filler)) {
          }
        break;
      case Fault::LongerThanLength:
        send_all(fd, head(proper.size()) + proper + std::string(1 << 20, 'x'));
        break;
      case Fault::TwoBytesASecond:
        // Announces at least 1 MiB, so the body cannot complete; it sends 2 bytes, then waits up
        // to a second, until the client leaves or the server stops.
        if (send_all(fd, head(std::max<std::size_t>(proper.size(), 1 << 20))))
          while (send_all(fd, "xx") && wait(1000ms)) {
          }
        break;
      case Fault::HeadersThenSilence:
        // Promises one byte more than the proper body, sends none of it, and holds the connection.
        if (send_all(fd, head(proper.size() + 1))) wait(10min);
        break;
      case Fault::OneGiB:
        if (send_all(fd, head(kOneGiB)))
          for (std::uint64_t sent = 0; sent < kOneGiB && !stopping_ && send_all(fd, filler);)
            sent += filler.size();
        break;
      case Fault::Reset: {
        // Half rounds down: a 5-byte body sends 2 bytes.
        const std::string half = proper.substr(0, proper.size() / 2);
        send_all(fd, head(proper.size()) + half);
        std::this_thread::sleep_for(100ms);  // the half is on its way before the reset
        // Linger on with a zero timeout makes the close below drop unsent data and send a reset
        // instead of a normal end.
        linger hard{1, 0};
        ::setsockopt(fd, SOL_SOCKET, SO_LINGER, &hard, sizeof hard);
        break;
      }
    }
  }
  std::lock_guard lock(mu_);
  // The fd is removed before close under mu_, so the destructor never shuts down a number the
  // kernel may already have reused.
  open_fds_.erase(std::find(open_fds_.begin(), open_fds_.end(), fd));
  ::close(fd);
}

}  // namespace kvx::test
