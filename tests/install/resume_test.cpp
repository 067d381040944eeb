// An install killed in its fetch phase, then a second install: only blobs not yet verified in
// staging are fetched again, and the folder ends equal to the release.
#include <gtest/gtest.h>
#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>

#include <atomic>
#include <chrono>
#include <cstdlib>
#include <thread>

#include "release_harness.hpp"

extern char** environ;

namespace kvx {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;

constexpr const char* kChildTest = "InstallResume.DISABLED_ChildInstallsUntilKilled";

// Runs only as the child of KilledInstallResumes, which passes its settings in the environment.
TEST(InstallResume, DISABLED_ChildInstallsUntilKilled) {
  const char* base = std::getenv("KVX_RESUME_BASE");
  const char* dir = std::getenv("KVX_RESUME_DIR");
  const char* manifest = std::getenv("KVX_RESUME_MANIFEST");
  ASSERT_TRUE(base && dir && manifest);
  VerifiedRelease release;
  release.manifest_bytes = test::read_file(manifest);
  release.manifest = *parse_manifest(release.manifest_bytes);
  test::plan_and_install(base, dir, release);
  FAIL() << "the install was to be killed while it waited";
}

pid_t spawn_child(const std::vector<std::string>& env_extra) {
  std::vector<std::string> args = {"/proc/self/exe", std::string("--gtest_filter=") + kChildTest,
                                   "--gtest_also_run_disabled_tests"};
  std::vector<std::string> env = env_extra;
  for (char** e = environ; *e; ++e) env.emplace_back(*e);
  auto pointers = [](std::vector<std::string>& v) {
    std::vector<char*> p;
    for (auto& s : v) p.push_back(s.data());
    p.push_back(nullptr);
    return p;
  };
  auto argv = pointers(args), envp = pointers(env);
  pid_t pid = -1;
  if (posix_spawn(&pid, argv[0], nullptr, nullptr, argv.data(), envp.data()) != 0) return -1;
  return pid;
}

size_t verified_blobs(const fs::path& staging) {
  size_t count = 0;
  std::error_code ec;
  for (auto it = fs::directory_iterator(staging, ec); !ec && it != fs::directory_iterator();
       it.increment(ec))
    if (it->path().filename().string().size() == 64) ++count;
  return count;
}

TEST(InstallResume, KilledInstallResumes) {
  std::map<std::string, std::string> files;
  for (int i = 0; i < 8; ++i) files["data/part" + std::to_string(i)] = test::noise(50000, i);
  test::ReleaseTree tree;
  tree.publish("1.0", files);
  const VerifiedRelease release = tree.verified();
  const auto& entries = release.manifest.files;
  // The first blob's answer never comes while the child runs.
  std::atomic<bool> stalled{true};
  const std::string first = test::read_file(tree.blob_file(entries[0]));
  test::TreeServer server(tree.root());  // after what its handlers use, so it goes first
  server.http().on_get("/" + blob_path(entries[0]), [&](auto&, httplib::Response& res) {
    for (int i = 0; i < 600 && stalled; ++i) std::this_thread::sleep_for(50ms);
    res.set_content(first, "application/octet-stream");
  });

  test::TempDir dir;
  const fs::path install_dir = dir / "game";
  const fs::path staging = install_dir / ".kvx" / "staging";
  const pid_t child =
      spawn_child({"KVX_RESUME_BASE=" + server.base_url(), "KVX_RESUME_DIR=" + install_dir.string(),
                   "KVX_RESUME_MANIFEST=" + (tree.root() / release.pointer.manifest).string()});
  ASSERT_GT(child, 0);
  const auto deadline = std::chrono::steady_clock::now() + 30s;
  while (verified_blobs(staging) < 7 && std::chrono::steady_clock::now() < deadline)
    std::this_thread::sleep_for(20ms);
  kill(child, SIGKILL);
  int status = 0;
  waitpid(child, &status, 0);
  ASSERT_TRUE(WIFSIGNALED(status)) << "the child ended before it was killed";
  ASSERT_EQ(verified_blobs(staging), 7u);
  stalled = false;

  // A staged blob of the right length but damaged is not trusted: it is fetched again.
  const fs::path damaged = staging / entries[3].sha256;
  std::string bytes = test::read_file(damaged);
  bytes[100] ^= 1;
  test::write_file(damaged, bytes);

  server.clear_counts();
  test::InstallRun run = test::plan_and_install(server.base_url(), install_dir, release);
  ASSERT_TRUE(run.status.ok()) << run.status.error().message();
  for (size_t i = 0; i < entries.size(); ++i) {
    EXPECT_EQ(server.requests_for("/" + blob_path(entries[i])), i == 0 || i == 3 ? 1 : 0)
        << entries[i].path;
  }
  EXPECT_EQ(test::folder_files(install_dir), files);
  EXPECT_FALSE(fs::exists(staging));
  // Every blob counts once: six found present, two fetched.
  const InstallProgress& last_download = run.reports[run.reports.size() - 1 - entries.size() - 1];
  EXPECT_EQ(last_download.phase, "download");
  EXPECT_EQ(last_download.files_done, 8u);
  EXPECT_EQ(last_download.done_bytes, run.plan.download_bytes);
}

}  // namespace
}  // namespace kvx
