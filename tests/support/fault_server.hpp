// A content server on raw sockets that misbehaves on purpose: for one path it can send an endless
// body, more bytes than its Content-Length, 2 bytes a second, headers and then nothing, a 1 GiB
// body made on the fly, or a connection reset in the middle of the body. Every other path is
// answered properly from a folder and from bodies the test gives. Each answer closes its
// connection.
#pragma once

#include <atomic>
#include <filesystem>
#include <map>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

namespace kvx::test {

enum class Fault {
  EndlessBody,
  LongerThanLength,
  TwoBytesASecond,
  HeadersThenSilence,
  OneGiB,
  Reset
};

class FaultServer {
 public:
  FaultServer();   // binds 127.0.0.1 on a free port
  ~FaultServer();  // ends every answer under way
  FaultServer(const FaultServer&) = delete;
  FaultServer& operator=(const FaultServer&) = delete;

  // "http://127.0.0.1:<port>", no trailing '/'.
  std::string base_url() const;

  // Paths not given by serve() are files of `root` ("/channels/stable.json" -> root/channels/...).
  void serve_folder(std::filesystem::path root);
  void serve(const std::string& path, std::string body);
  // From now on `path` is answered with `fault` (its proper body, where the fault needs one).
  void set_fault(const std::string& path, Fault fault);
  void heal();

 private:
  void accept_loop();
  void answer(int fd);

  int listen_fd_ = -1;
  int port_ = 0;
  std::atomic<bool> stopping_{false};
  std::thread acceptor_;

  std::mutex mu_;
  std::filesystem::path root_;
  std::map<std::string, std::string> bodies_;
  std::map<std::string, Fault> faults_;
  std::vector<std::thread> connections_;
  std::vector<int> open_fds_;
};

}  // namespace kvx::test
