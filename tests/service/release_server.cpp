/*
 * Serves a temporary release tree over the in-process HTTP server, with KVX_CDN pointing at it
 * from construction to destruction. Each GET maps its path under the tree root; publish fills that
 * tree through the release publisher from an in-memory file map.
 */
#include "release_server.hpp"

#include <cstdlib>
#include <stdexcept>

#include "kvx/format.hpp"

namespace kvx::test {

namespace fs = std::filesystem;

ReleaseServer::ReleaseServer() {
  http_.on_any_get(
      [root = tree_.path()](const httplib::Request& request, httplib::Response& response) {
        // Dropping the leading slash keeps the join under root: "/channels/stable.json" gives
        // root/channels/stable.json.
        const fs::path file = root / request.path.substr(1);
        // Any ".." and anything but a regular file, folders included, answers 404.
        if (request.path.find("..") != std::string::npos || !fs::is_regular_file(file)) {
          response.status = 404;
          return;
        }
        response.status = 200;
        response.set_content(read_file(file), "application/octet-stream");
      });
  setenv("KVX_CDN", http_.base_url().c_str(), 1);
}

ReleaseServer::~ReleaseServer() {
  unsetenv("KVX_CDN");
}

const publish::PublishedRelease& ReleaseServer::publish(
    const std::string& version, const std::map<std::string, std::string>& files,
    const std::function<void(publish::PublishOptions&)>& adjust) {
  TempDir input;
  for (const auto& [path, content] : files) input.write(path, content);
  publish::PublishOptions options;
  options.input = input.path();
  options.output = tree_.path();
  options.private_key = KVX_FIXTURES_DIR "/release_test_key.pem";
  options.version = version;
  options.created_utc = "2026-01-01T00:00:00Z";
  // std::map orders its keys, so {"game.sh", "data/a"} launches through "data/a".
  options.launch[std::string(kPlatformKey)] = files.begin()->first;
  // Runs after every default, so it can override any of them.
  if (adjust) adjust(options);
  auto release = publish::publish_release(options);
  if (!release) throw std::runtime_error("publish: " + release.error().message());
  // Kept in last_, so the returned reference lives until the next publish.
  last_ = std::move(*release);
  return last_;
}

void ReleaseServer::write(const std::string& relative, const std::string& content) const {
  tree_.write(relative, content);
}

void ReleaseServer::remove(const std::string& relative) const {
  fs::remove(tree_ / relative);
}

std::string stable_pointer(const std::string& version, const std::string& sha256) {
  return R"({"format":1,"channel":"stable","version":")" + version + R"(","manifest":"manifests/)" +
         version + R"(.json","manifest_sha256":")" + sha256 + R"("})";
}

}  // namespace kvx::test
