// The update feed reader on arbitrary feed bodies, served over HTTP by a server in this process
// as the updater reads them: no update, an update newer than the launcher's version, or a failure
// with the feed's error text.
#include <httplib.h>

#include <cstddef>
#include <cstdint>
#include <mutex>
#include <string>
#include <thread>

#include "fuzz_support.hpp"
#include "kvx/service/launcher_updater.hpp"
#include "kvx/semantic_version.hpp"

namespace {

using namespace kvx::service;
using kvx::compare_versions;
using kvx::parse_launcher_version;
using kvx::fuzz::require;

constexpr const char* kCurrentVersion = "1.4.0";

// Serves one JSON body at /latest.json on a loopback port; serve() swaps the body between
// requests.
class FeedServer {
 public:
  FeedServer() {
    server_.Get("/latest.json", [this](const httplib::Request&, httplib::Response& res) {
      // The lock pairs with serve(), which replaces the body from the fuzzing thread while the
      // server's threads answer.
      std::lock_guard lock(mu_);
      res.set_content(body_, "application/json");
    });
    // Binding before listening fixes the port, so url() is valid as soon as the constructor
    // returns, and the yield loop keeps the first request from reaching a server not yet
    // listening.
    port_ = server_.bind_to_any_port("127.0.0.1");
    require(port_ > 0, "the feed server binds");
    thread_ = std::thread([this] { server_.listen_after_bind(); });
    while (!server_.is_running()) std::this_thread::yield();
  }
  ~FeedServer() {
    // stop() first makes listen_after_bind return, or the join would wait for ever.
    server_.stop();
    thread_.join();
  }
  void serve(std::string body) {
    std::lock_guard lock(mu_);
    body_ = std::move(body);
  }
  std::string url() const { return "http://127.0.0.1:" + std::to_string(port_) + "/latest.json"; }

 private:
  httplib::Server server_;
  int port_ = 0;
  std::thread thread_;
  std::mutex mu_;
  std::string body_;
};

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  // Both are static: one server and one updater serve every input; only the body changes.
  static FeedServer server;
  static const LauncherUpdater updater = [] {
    auto created = LauncherUpdater::create(
        {{server.url()}, kvx::fuzz::kMinisignKeySetting, kCurrentVersion, {}});
    require(created.ok(), "the updater is created");
    return created.value();
  }();
  server.serve(std::string(reinterpret_cast<const char*>(data), size));

  auto checked = updater.check();
  if (!checked.ok()) {
    require(checked.error().message.starts_with("the update feed"), "the failure names the feed");
    return 0;
  }
  if (const auto& update = checked.value()) {
    auto offered = parse_launcher_version(update->version);
    // An unparsable offered version fails the require as well as one not newer than 1.4.0.
    require(offered && compare_versions(*offered, *parse_launcher_version(kCurrentVersion)) > 0,
            "an offered update is newer");
  }
  return 0;
}
