// A content tree made by the release publisher, served by the in-process HTTP server, with
// KVX_CDN pointing at it for as long as the helper lives.
#pragma once

#include <filesystem>
#include <functional>
#include <map>
#include <string>

#include "publisher.hpp"
#include "support/http_server.hpp"
#include "support/temp_dir.hpp"

namespace kvx::test {

class ReleaseServer {
 public:
  ReleaseServer();   // sets KVX_CDN to the server's base address
  ~ReleaseServer();  // unsets it
  ReleaseServer(const ReleaseServer&) = delete;
  ReleaseServer& operator=(const ReleaseServer&) = delete;

  // Publishes `files` (path -> content) as `version` on "stable", launched through its first
  // file on this platform; `adjust` may change the options.
  const publish::PublishedRelease& publish(
      const std::string& version, const std::map<std::string, std::string>& files,
      const std::function<void(publish::PublishOptions&)>& adjust = {});

  // Replaces or removes a file of the tree ("channels/stable.json").
  void write(const std::string& relative, const std::string& content) const;
  void remove(const std::string& relative) const;
  std::string read(const std::string& relative) const { return tree_.read(relative); }

  const std::filesystem::path& root() const { return tree_.path(); }
  HttpServer& http() { return http_; }

 private:
  TempDir tree_;
  HttpServer http_;
  publish::PublishedRelease last_;
};

// The channel pointer text of "stable" naming `version` and a manifest with digest `sha256`.
std::string stable_pointer(const std::string& version, const std::string& sha256);

}  // namespace kvx::test
