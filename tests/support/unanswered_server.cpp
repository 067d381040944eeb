#include "support/unanswered_server.hpp"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <stdexcept>

namespace kvx::test {
namespace {

[[noreturn]] void fail(const char* what) {
  throw std::runtime_error(std::string("unanswered server: ") + what + ": " + std::strerror(errno));
}

// Starts a connection to `address` and waits briefly: the socket when the system completed it
// (it now waits in the listener's queue), -1 when the request went unanswered.
int connect_briefly(const sockaddr_in& address) {
  const int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_NONBLOCK | SOCK_CLOEXEC, 0);
  if (fd < 0) fail("socket");
  if (::connect(fd, reinterpret_cast<const sockaddr*>(&address), sizeof address) != 0 &&
      errno != EINPROGRESS) {
    ::close(fd);
    fail("connect");
  }
  pollfd p{fd, POLLOUT, 0};
  int error = -1;
  socklen_t length = sizeof error;
  if (::poll(&p, 1, 500) == 1 && ::getsockopt(fd, SOL_SOCKET, SO_ERROR, &error, &length) == 0 &&
      error == 0) {
    return fd;
  }
  ::close(fd);
  return -1;
}

}  // namespace

UnansweredServer::UnansweredServer() {
  listen_fd_ = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  if (listen_fd_ < 0) fail("socket");
  sockaddr_in address{};
  address.sin_family = AF_INET;
  address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  socklen_t length = sizeof address;
  // The shortest queue the system allows; what it holds is never accepted.
  if (::bind(listen_fd_, reinterpret_cast<sockaddr*>(&address), sizeof address) != 0 ||
      ::listen(listen_fd_, 0) != 0 ||
      ::getsockname(listen_fd_, reinterpret_cast<sockaddr*>(&address), &length) != 0) {
    fail("listen");
  }
  port_ = ntohs(address.sin_port);
  for (int i = 0; i < 64; ++i) {
    const int fd = connect_briefly(address);
    if (fd < 0) return;  // the queue is full: requests from now on go unanswered
    queued_.push_back(fd);
  }
  errno = 0;
  fail("the queue never filled");
}

UnansweredServer::~UnansweredServer() {
  for (int fd : queued_) ::close(fd);
  if (listen_fd_ >= 0) ::close(listen_fd_);
}

std::string UnansweredServer::base_url() const {
  return "http://127.0.0.1:" + std::to_string(port_);
}

}  // namespace kvx::test
