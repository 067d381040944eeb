// A loopback address where no connection is ever made: a listener whose queue of pending
// connections is full and never accepted, so the system drops every further connection request
// unanswered, as a filtering firewall does.
#pragma once

#include <string>
#include <vector>

namespace kvx::test {

class UnansweredServer {
 public:
  // Binds 127.0.0.1 on a free port and fills its queue; throws std::runtime_error when it cannot.
  UnansweredServer();
  ~UnansweredServer();
  UnansweredServer(const UnansweredServer&) = delete;
  UnansweredServer& operator=(const UnansweredServer&) = delete;

  int port() const { return port_; }
  // "http://127.0.0.1:<port>", no trailing '/'.
  std::string base_url() const;

 private:
  int listen_fd_ = -1;
  int port_ = 0;
  std::vector<int> queued_;  // the connections that fill the queue, never accepted
};

}  // namespace kvx::test
