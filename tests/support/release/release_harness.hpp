// Releases made by the publisher, served over HTTP by the in-process server or read from a local
// folder, and installed through verify_and_plan + install_release with every progress report
// recorded.
#pragma once

#include <filesystem>
#include <functional>
#include <map>
#include <mutex>
#include <string>
#include <vector>

#include "kvx/install.hpp"
#include "kvx/state_folder.hpp"
#include "publisher.hpp"
#include "support/http_server.hpp"
#include "support/scoped_env.hpp"
#include "support/temp_dir.hpp"

namespace kvx::test {

// Every regular file below `root` (path -> content), '/'-separated, skipping the state folder.
std::map<std::string, std::string> folder_files(const std::filesystem::path& root);

// Every name ending in ".kvx-tmp" below `root`, the state folder included, relative to `root`.
std::vector<std::string> temporaries_below(const std::filesystem::path& root);

// Deterministic incompressible bytes.
std::string noise(std::size_t size, unsigned seed);

// A content tree with the releases published into it.
class ReleaseTree {
 public:
  // Publishes `files` (path -> content) as `version` on "stable", launched through its first
  // file on this platform; `adjust` may change the options.
  const publish::PublishedRelease& publish(
      const std::string& version, const std::map<std::string, std::string>& files,
      const std::function<void(publish::PublishOptions&)>& adjust = {});

  // The last release published, as the update check would have verified it.
  VerifiedRelease verified() const;

  // Replaces, removes or reads a file of the tree ("channels/stable.json").
  void write(const std::string& relative, const std::string& content) const;
  void remove(const std::string& relative) const;
  std::string read(const std::string& relative) const { return tree_.read(relative); }

  const std::filesystem::path& root() const { return tree_.path(); }
  // The blob file of `entry` in the tree.
  std::filesystem::path blob_file(const FileEntry& entry) const;

 private:
  TempDir tree_;
  publish::PublishedRelease last_;
};

// Serves a ReleaseTree's files over HTTP; individual paths can be given other handlers.
class TreeServer {
 public:
  explicit TreeServer(const std::filesystem::path& root);

  std::string base_url() const { return http_.base_url(); }
  HttpServer& http() { return http_; }
  // GET requests seen for `path` ("/blobs/ab/ab...") since the last clear.
  int requests_for(const std::string& path) const;
  void clear_counts();

 private:
  HttpServer http_;
};

// A ReleaseTree served by a TreeServer, with KVX_CDN pointing at it for as long as it lives.
// Its releases carry a fixed creation time.
class ReleaseServer {
 public:
  ReleaseServer() = default;
  ReleaseServer(const ReleaseServer&) = delete;
  ReleaseServer& operator=(const ReleaseServer&) = delete;

  const publish::PublishedRelease& publish(
      const std::string& version, const std::map<std::string, std::string>& files,
      const std::function<void(publish::PublishOptions&)>& adjust = {});

  void write(const std::string& relative, const std::string& content) const {
    tree_.write(relative, content);
  }
  void remove(const std::string& relative) const { tree_.remove(relative); }
  std::string read(const std::string& relative) const { return tree_.read(relative); }

  const std::filesystem::path& root() const { return tree_.root(); }
  HttpServer& http() { return server_.http(); }

 private:
  ReleaseTree tree_;
  TreeServer server_{tree_.root()};
  ScopedEnv cdn_{"KVX_CDN", server_.base_url().c_str()};
};

// The channel pointer text of "stable" naming `version` and a manifest with digest `sha256`.
std::string stable_pointer(const std::string& version, const std::string& sha256);

struct InstallRun {
  Status status;
  Plan plan;
  std::vector<InstallProgress> reports;
};

// Plans `install_dir` against `release` (`fresh` as a repair does) and installs it from `base`.
InstallRun plan_and_install(const std::string& base, const std::filesystem::path& install_dir,
                            const VerifiedRelease& release, bool fresh = false);

// Installs along a plan made beforehand.
InstallRun install_with_plan(const std::string& base, const std::filesystem::path& install_dir,
                             const VerifiedRelease& release, Plan plan);

}  // namespace kvx::test
