// An install over HTTPS from nginx, with a certificate authority made by the test.
//
// The client trusts the authority the way the launcher would trust any other: through the system
// bundle. The test binds a bundle with the authority added over the system's file inside a mount
// namespace of its own process (root only), so nothing outside the test process changes.
#include <arpa/inet.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <sched.h>
#include <signal.h>
#include <spawn.h>
#include <sys/mount.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cstdlib>
#include <fstream>
#include <thread>

#include "support/release/release_harness.hpp"

extern char** environ;

namespace kvx {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;

constexpr const char* kSystemBundle = "/etc/ssl/certs/ca-certificates.crt";

bool run(const std::string& command) {
  return std::system((command + " >/dev/null 2>&1").c_str()) == 0;
}

// A loopback port that was free a moment ago.
int free_port() {
  int fd = socket(AF_INET, SOCK_STREAM, 0);
  sockaddr_in addr{};
  addr.sin_family = AF_INET;
  addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  socklen_t length = sizeof addr;
  bind(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr);
  getsockname(fd, reinterpret_cast<sockaddr*>(&addr), &length);
  close(fd);
  return ntohs(addr.sin_port);
}

bool accepts(int port) {
  int fd = socket(AF_INET, SOCK_STREAM, 0);
  sockaddr_in addr{};
  addr.sin_family = AF_INET;
  addr.sin_port = htons(static_cast<uint16_t>(port));
  addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  const bool ok = connect(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr) == 0;
  close(fd);
  return ok;
}

// A certificate authority and a server certificate for 127.0.0.1 and localhost.
bool make_certificates(const fs::path& dir) {
  const std::string d = dir.string();
  std::ofstream(dir / "san.cnf") << "subjectAltName=IP:127.0.0.1,DNS:localhost\n";
  return run("openssl req -x509 -newkey ec -pkeyopt ec_paramgen_curve:prime256v1 -nodes -days 1 "
             "-subj '/CN=kvx test authority' -keyout " +
             d + "/ca.key -out " + d + "/ca.crt") &&
         run("openssl req -newkey ec -pkeyopt ec_paramgen_curve:prime256v1 -nodes "
             "-subj '/CN=127.0.0.1' -keyout " +
             d + "/server.key -out " + d + "/server.csr") &&
         run("openssl x509 -req -days 1 -in " + d + "/server.csr -CA " + d + "/ca.crt -CAkey " + d +
             "/ca.key -CAcreateserial -extfile " + d + "/san.cnf -out " + d + "/server.crt");
}

// nginx in the foreground, one process, serving `root` over TLS on a loopback port.
class Nginx {
 public:
  Nginx(const fs::path& dir, const fs::path& root) {
    port_ = free_port();
    const std::string d = dir.string();
    std::ofstream(dir / "nginx.conf")
        << "daemon off; master_process off; worker_processes 1;\n"
        << "error_log " << d << "/error.log; pid " << d << "/nginx.pid;\n"
        << "events { worker_connections 64; }\n"
        << "http {\n  access_log off;\n"
        << "  client_body_temp_path " << d << "/body; proxy_temp_path " << d << "/proxy;\n"
        << "  fastcgi_temp_path " << d << "/fcgi; uwsgi_temp_path " << d << "/uwsgi;\n"
        << "  scgi_temp_path " << d << "/scgi;\n"
        << "  server {\n    listen 127.0.0.1:" << port_ << " ssl;\n"
        << "    ssl_certificate " << d << "/server.crt; ssl_certificate_key " << d
        << "/server.key;\n"
        << "    root " << root.string() << ";\n  }\n}\n";
    const std::string binary = fs::exists("/usr/sbin/nginx") ? "/usr/sbin/nginx" : "nginx";
    std::vector<std::string> args = {binary, "-p", d, "-c", d + "/nginx.conf"};
    std::vector<char*> argv;
    for (auto& a : args) argv.push_back(a.data());
    argv.push_back(nullptr);
    if (posix_spawnp(&pid_, argv[0], nullptr, nullptr, argv.data(), environ) != 0) pid_ = -1;
    for (int i = 0; i < 250 && pid_ > 0 && !accepts(port_); ++i) std::this_thread::sleep_for(20ms);
  }
  ~Nginx() {
    if (pid_ <= 0) return;
    kill(pid_, SIGTERM);
    waitpid(pid_, nullptr, 0);
  }
  bool running() const { return pid_ > 0 && accepts(port_); }
  std::string base_url() const { return "https://127.0.0.1:" + std::to_string(port_); }

 private:
  pid_t pid_ = -1;
  int port_ = 0;
};

// Makes this process's view of the system bundle include `authority`.
::testing::AssertionResult trust_in_this_process(const fs::path& authority, const fs::path& dir) {
  if (geteuid() != 0) return ::testing::AssertionFailure() << "needs root";
  const fs::path bundle = dir / "bundle.crt";
  std::ofstream(bundle) << test::read_file(kSystemBundle) << test::read_file(authority);
  if (unshare(CLONE_NEWNS) != 0) return ::testing::AssertionFailure() << "unshare failed";
  // Private first, so that the bind below never reaches the system's own mount table.
  if (mount(nullptr, "/", nullptr, MS_REC | MS_PRIVATE, nullptr) != 0 ||
      mount(bundle.c_str(), kSystemBundle, nullptr, MS_BIND, nullptr) != 0)
    return ::testing::AssertionFailure() << "mount failed";
  return ::testing::AssertionSuccess();
}

TEST(NginxInstall, InstallsOverHttpsFromARealServer) {
  test::TempDir dir;
  ASSERT_TRUE(make_certificates(dir.path()));
  if (auto trusted = trust_in_this_process(dir / "ca.crt", dir.path()); !trusted)
    GTEST_SKIP() << "cannot trust the test authority: " << trusted.message();

  std::map<std::string, std::string> files = {
      {"bin/game", "#!/bin/sh\n"},
      {"data/big.pak", test::noise(3 << 20, 7)},
      {"data/text.pak", std::string(1 << 20, 't')},
  };
  for (int i = 0; i < 20; ++i) files["data/small" + std::to_string(i)] = test::noise(4000, 100 + i);
  test::ReleaseTree tree;
  tree.publish("2.0", files, [](publish::PublishOptions& o) { o.frame_bytes = 1 << 20; });
  Nginx nginx(dir.path(), tree.root());
  ASSERT_TRUE(nginx.running()) << test::read_file(dir / "error.log");

  const fs::path install_dir = dir / "game";
  test::InstallRun run = test::plan_and_install(nginx.base_url(), install_dir, tree.verified());
  ASSERT_TRUE(run.status.ok()) << run.status.error().message();
  EXPECT_EQ(test::folder_files(install_dir), files);

  // A blob the server does not have is a Fetch failure with nginx's status.
  VerifiedRelease missing = tree.verified();
  missing.manifest.files[0].sha256 = std::string(64, 'f');
  test::InstallRun refused = test::plan_and_install(nginx.base_url(), dir / "other", missing);
  ASSERT_FALSE(refused.status.ok());
  EXPECT_EQ(refused.status.error().message(),
            "network or storage error: blobs/ff/" + std::string(64, 'f') + ": HTTP 404 Not Found");
}

}  // namespace
}  // namespace kvx
