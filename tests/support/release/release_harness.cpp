/*
 * Test helpers that publish real releases and install them. ReleaseTree::publish copies a
 * path-to-content map into a scratch input folder, runs publish_release into the tree's own
 * temporary folder and keeps the result in last_. verified() rebuilds from last_ the release an
 * update check would hand over. TreeServer answers GETs with files under a root and counts
 * requests per path. ReleaseServer combines the two and fixes the creation time. plan_and_install
 * runs verify_and_plan and then install_with_plan, which calls install_release and keeps every
 * progress report.
 */
#include "release_harness.hpp"

#include <stdexcept>

#include "kvx/format.hpp"

namespace kvx::test {

namespace fs = std::filesystem;

// A missing root gives an empty map instead of an error.
std::map<std::string, std::string> folder_files(const fs::path& root) {
  std::map<std::string, std::string> files;
  if (!fs::exists(root)) return files;
  for (auto it = fs::recursive_directory_iterator(root); it != fs::recursive_directory_iterator();
       ++it) {
    if (it->path().filename() == ".kvx") {
      // Anything named ".kvx" is skipped, and a folder of that name is not entered, so
      // state-folder files never show up.
      it.disable_recursion_pending();
      continue;
    }
    if (it->is_regular_file())
      files[it->path().lexically_relative(root).generic_string()] = read_file(it->path());
  }
  return files;
}

std::vector<std::string> temporaries_below(const fs::path& root) {
  std::vector<std::string> found;
  std::error_code ec;
  // A missing root or any walk error stops quietly and returns what was found so far. Unlike
  // folder_files, this walk does enter ".kvx".
  for (auto it = fs::recursive_directory_iterator(root, ec);
       !ec && it != fs::recursive_directory_iterator(); it.increment(ec)) {
    if (it->path().filename().string().ends_with(".kvx-tmp"))
      found.push_back(it->path().lexically_relative(root).generic_string());
  }
  return found;
}

std::string noise(std::size_t size, unsigned seed) {
  std::string s(size, '\0');
  // The same size and seed always give the same bytes. Adding 1 keeps seed 0 from starting at a
  // zero state, which the shift-xor steps would never leave.
  std::uint64_t x = 0x9E3779B97F4A7C15ull * (seed + 1);
  for (char& c : s) {
    x ^= x << 13, x ^= x >> 7, x ^= x << 17;
    // Each byte takes bits 24–31 of the updated state.
    c = static_cast<char>(x >> 24);
  }
  return s;
}

const publish::PublishedRelease& ReleaseTree::publish(
    const std::string& version, const std::map<std::string, std::string>& files,
    const std::function<void(publish::PublishOptions&)>& adjust) {
  // The input folder is removed when this returns. The blobs and manifests stay in tree_.
  TempDir input;
  for (const auto& [path, content] : files) input.write(path, content);
  publish::PublishOptions options;
  options.input = input.path();
  options.output = tree_.path();
  options.private_key = KVX_FIXTURES_DIR "/release_test_key.pem";
  options.version = version;
  // The first path in map (lexicographic) order is launched on this platform, or "game" when there
  // are no files. adjust runs afterwards and can replace it.
  options.launch[std::string(kPlatformKey)] = files.empty() ? "game" : files.begin()->first;
  if (adjust) adjust(options);
  auto release = publish::publish_release(options);
  // A failure becomes an exception carrying the publisher's message, and last_ keeps the previous
  // release.
  if (!release) throw std::runtime_error("publish: " + release.error().message());
  last_ = std::move(*release);
  return last_;
}

VerifiedRelease ReleaseTree::verified() const {
  VerifiedRelease release;
  auto manifest = parse_manifest(last_.manifest_bytes);
  if (!manifest) throw std::runtime_error("manifest: " + manifest.error().message());
  release.manifest = std::move(*manifest);
  // The pointer is built the way the channel file is: format 1, then the manifest's channel, its
  // version, its path and the digest of its exact bytes.
  release.pointer = {1, release.manifest.channel, release.manifest.version, last_.manifest_path,
                     last_.manifest_sha256};
  release.manifest_bytes = last_.manifest_bytes;
  return release;
}

void ReleaseTree::write(const std::string& relative, const std::string& content) const {
  tree_.write(relative, content);
}

void ReleaseTree::remove(const std::string& relative) const {
  fs::remove(tree_ / relative);
}

fs::path ReleaseTree::blob_file(const FileEntry& entry) const {
  return join_manifest_path(tree_.path(), blob_path(entry));
}

TreeServer::TreeServer(const fs::path& root) {
  // The handler copies root. The leading '/' is dropped, and any path containing ".." or not
  // naming a regular file gets a 404.
  http_.on_any_get([this, root](const httplib::Request& request, httplib::Response& response) {
    const fs::path file = root / request.path.substr(1);
    if (request.path.find("..") != std::string::npos || !fs::is_regular_file(file)) {
      response.status = 404;
      return;
    }
    response.status = 200;
    response.set_content(read_file(file), "application/octet-stream");
  });
}

int TreeServer::requests_for(const std::string& path) const {
  int count = 0;
  // Paths must match exactly, including the leading '/'. Each match adds 1.
  for (const SeenRequest& seen : http_.requests()) count += seen.path == path;
  return count;
}

void TreeServer::clear_counts() {
  http_.clear_requests();
}

const publish::PublishedRelease& ReleaseServer::publish(
    const std::string& version, const std::map<std::string, std::string>& files,
    const std::function<void(publish::PublishOptions&)>& adjust) {
  return tree_.publish(version, files, [&adjust](publish::PublishOptions& options) {
    // This is set before adjust runs, so a test can still override the creation time.
    options.created_utc = "2026-01-01T00:00:00Z";
    if (adjust) adjust(options);
  });
}

std::string stable_pointer(const std::string& version, const std::string& sha256) {
  // The version and digest are pasted in without JSON escaping.
  return R"({"format":1,"channel":"stable","version":")" + version + R"(","manifest":"manifests/)" +
         version + R"(.json","manifest_sha256":")" + sha256 + R"("})";
}

InstallRun install_with_plan(const std::string& base, const fs::path& install_dir,
                             const VerifiedRelease& release, Plan plan) {
  InstallRun run;
  run.plan = std::move(plan);
  const ReleaseClient client{ContentSource::from_base(base), "", install_dir};
  std::mutex mutex;
  // The mutex keeps appends from racing if install_release calls this from several threads.
  const ProgressCallback record = [&](const InstallProgress& report) {
    std::lock_guard lock(mutex);
    run.reports.push_back(report);
  };
  // The status is stored rather than thrown. Reports stay in the order they arrived.
  run.status = install_release(client, release, run.plan, record);
  return run;
}

InstallRun plan_and_install(const std::string& base, const fs::path& install_dir,
                            const VerifiedRelease& release, bool fresh) {
  const ReleaseClient client{ContentSource::from_base(base), "", install_dir};
  auto plan = verify_and_plan(client, release, fresh);
  // When planning fails, the run has only the error: an empty plan, no reports, and no install
  // attempted.
  if (!plan) {
    InstallRun run;
    run.status = std::move(plan).error();
    return run;
  }
  return install_with_plan(base, install_dir, release, std::move(*plan));
}

}  // namespace kvx::test
