// Installs killed with SIGKILL, then installed again: in the fetch phase only blobs not yet
// verified in staging are fetched again; in the placing phase the placed files are found in place
// and their blobs are not fetched again; after kills at fixed points of installs of two releases
// the folder ends as the release with no temporary left.
#include <gtest/gtest.h>
#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>

#include <fcntl.h>

#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <thread>

#include "support/release/release_harness.hpp"

extern char** environ;

namespace kvx {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;

constexpr const char* kChildTest = "InstallResume.DISABLED_ChildInstallsUntilKilled";

// Runs only as the child of the tests below, which pass its settings in the environment. By
// KVX_RESUME_MODE: "stall" (the default) expects to be killed while it waits for a blob;
// "complete" installs to the end; "pause" stops at the first report of phase KVX_RESUME_PAUSE_PHASE
// ("install" unless set) with KVX_RESUME_PAUSE_AT files done ("last": all of the phase's files),
// creates KVX_RESUME_MARKER and waits to be killed.
TEST(InstallResume, DISABLED_ChildInstallsUntilKilled) {
  const char* base = std::getenv("KVX_RESUME_BASE");
  const char* dir = std::getenv("KVX_RESUME_DIR");
  const char* manifest = std::getenv("KVX_RESUME_MANIFEST");
  const char* mode_setting = std::getenv("KVX_RESUME_MODE");
  const std::string mode = mode_setting ? mode_setting : "stall";
  ASSERT_TRUE(base && dir && manifest);
  VerifiedRelease release;
  release.manifest_bytes = test::read_file(manifest);
  release.manifest = *parse_manifest(release.manifest_bytes);
  if (mode == "pause") {
    const char* phase_setting = std::getenv("KVX_RESUME_PAUSE_PHASE");
    const std::string phase = phase_setting ? phase_setting : "install";
    const std::string pause_at = std::getenv("KVX_RESUME_PAUSE_AT");
    const std::string marker = std::getenv("KVX_RESUME_MARKER");
    const ReleaseClient client{ContentSource::from_base(base), "", dir};
    auto plan = verify_and_plan(client, release, false);
    ASSERT_TRUE(plan.ok());
    const ProgressCallback pause = [&](const InstallProgress& report) {
      const std::uint64_t at = pause_at == "last" ? report.files_total : std::stoull(pause_at);
      if (report.phase != phase || report.files_done != at) return;
      test::write_file(marker, "placing");
      std::this_thread::sleep_for(30s);
    };
    (void)install_release(client, release, *plan, pause);
    FAIL() << "the install was to be killed while it paused";
  }
  test::InstallRun run = test::plan_and_install(base, dir, release);
  if (mode == "complete") {
    ASSERT_TRUE(run.status.ok()) << run.status.error().message();
    return;
  }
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
  // The child's test report stays out of this one's; its failures still show on stderr.
  posix_spawn_file_actions_t actions;
  posix_spawn_file_actions_init(&actions);
  posix_spawn_file_actions_addopen(&actions, STDOUT_FILENO, "/dev/null", O_WRONLY, 0);
  pid_t pid = -1;
  const int spawned = posix_spawn(&pid, argv[0], &actions, nullptr, argv.data(), envp.data());
  posix_spawn_file_actions_destroy(&actions);
  return spawned == 0 ? pid : -1;
}

// The child's settings for installing `release` of `tree` from `server` into `install_dir`.
std::vector<std::string> child_env(const test::ReleaseTree& tree, const VerifiedRelease& release,
                                   test::TreeServer& server, const fs::path& install_dir,
                                   const std::string& mode) {
  return {"KVX_RESUME_BASE=" + server.base_url(), "KVX_RESUME_DIR=" + install_dir.string(),
          "KVX_RESUME_MANIFEST=" + (tree.root() / release.pointer.manifest).string(),
          "KVX_RESUME_MODE=" + mode};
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
  const pid_t child = spawn_child(child_env(tree, release, server, install_dir, "stall"));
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

// Ends the child with SIGKILL; true when the kill ended it, false when it had ended by itself
// (which must then have been a success).
bool kill_child(pid_t child) {
  kill(child, SIGKILL);
  int status = 0;
  waitpid(child, &status, 0);
  if (WIFSIGNALED(status)) return true;
  EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0) << "the child's install failed";
  return false;
}

TEST(InstallResume, KilledWhilePlacingResumesWithoutFetchingThePlacedFiles) {
  std::map<std::string, std::string> files;
  for (int i = 0; i < 8; ++i) files["data/part" + std::to_string(i)] = test::noise(40000, i);
  test::ReleaseTree tree;
  tree.publish("1.0", files);
  const VerifiedRelease release = tree.verified();
  test::TreeServer server(tree.root());
  test::TempDir dir;
  const fs::path install_dir = dir / "game", marker = dir / "placing";
  std::vector<std::string> env = child_env(tree, release, server, install_dir, "pause");
  env.push_back("KVX_RESUME_PAUSE_AT=5");
  env.push_back("KVX_RESUME_MARKER=" + marker.string());
  const pid_t child = spawn_child(env);
  ASSERT_GT(child, 0);
  const auto deadline = std::chrono::steady_clock::now() + 20s;
  while (!fs::exists(marker) && std::chrono::steady_clock::now() < deadline)
    std::this_thread::sleep_for(10ms);
  ASSERT_TRUE(kill_child(child)) << "the child ended before it was killed";
  ASSERT_TRUE(fs::exists(marker));

  server.clear_counts();
  test::InstallRun run = test::plan_and_install(server.base_url(), install_dir, release);
  ASSERT_TRUE(run.status.ok()) << run.status.error().message();
  // The five placed files were hashed and found in place; the other three blobs were staged.
  std::vector<std::string> needed;
  for (const FileEntry& e : run.plan.needed) needed.push_back(e.path);
  EXPECT_EQ(needed, (std::vector<std::string>{"data/part5", "data/part6", "data/part7"}));
  for (const FileEntry& e : release.manifest.files)
    EXPECT_EQ(server.requests_for("/" + blob_path(e)), 0) << e.path;
  EXPECT_EQ(test::folder_files(install_dir), files);
  EXPECT_EQ(test::temporaries_below(install_dir), std::vector<std::string>{});
}

// Installs of two releases killed at fixed points, each child going on from what the one before
// left (the state folder names the last release that completed, if any), then one install of B to
// the end. The folder ends as B; a file that only A names stays when the last completed install
// before it was not A's, since files that neither manifest names are never looked at.
TEST(InstallResume, KillsAtFixedPointsThenAnInstallToTheEnd) {
  std::map<std::string, std::string> files_a = {{"bin/game", "#!/bin/sh\necho a\n"},
                                                {"data/shared1", test::noise(30000, 99)},
                                                {"data/shared2", test::noise(30000, 99)},
                                                {"data/old-only", "removed in b"}};
  for (int i = 0; i < 10; ++i)
    files_a["data/part" + std::to_string(i)] = test::noise(20000 + 3000 * i, i);
  std::map<std::string, std::string> files_b = files_a;
  files_b["bin/game"] = "#!/bin/sh\necho b\n";
  files_b.erase("data/old-only");
  for (int i = 0; i < 10; i += 2)
    files_b["data/part" + std::to_string(i)] = test::noise(25000, 50 + i);
  files_b["data/new-in-b"] = test::noise(10000, 77);

  test::ReleaseTree tree;
  auto frames = [](publish::PublishOptions& o) {
    o.encoding = publish::BlobEncoding::Zstd;
    o.frame_bytes = 16384;
  };
  tree.publish("1.0", files_a, frames);
  const VerifiedRelease a = tree.verified();
  tree.publish("1.1", files_b, frames);
  const VerifiedRelease b = tree.verified();
  test::TreeServer server(tree.root());

  // A child's run: the release, and where it is killed (no phase: it runs to the end).
  struct Run {
    const VerifiedRelease* release;
    const char* phase;
    const char* at;
  };
  std::map<std::string, std::string> b_and_old_only = files_b;
  b_and_old_only["data/old-only"] = files_a.at("data/old-only");
  struct Case {
    const char* name;
    std::vector<Run> runs;
    std::map<std::string, std::string> expected;
  };
  const Case cases[] = {
      {"the last completed install was A's",
       {{&a, "download", "0"},
        {&b, "download", "2"},
        {&a, "install", "3"},
        {&b, "install", "last"},
        {&a, "download", "last"},
        {&a, nullptr, nullptr},
        {&b, "download", "1"},
        {&b, "install", "4"}},
       files_b},
      {"A killed after placing over B",
       {{&b, nullptr, nullptr}, {&a, "download", "3"}, {&a, "install", "last"}},
       b_and_old_only},
      {"A killed after placing over nothing installed",
       {{&a, "install", "last"}, {&b, "install", "2"}},
       b_and_old_only},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    test::TempDir dir;
    const fs::path install_dir = dir / "game";
    int step = 0;
    for (const Run& run : c.runs) {
      SCOPED_TRACE("run " + std::to_string(step));
      const fs::path marker = dir / ("paused" + std::to_string(step++));
      std::vector<std::string> env =
          child_env(tree, *run.release, server, install_dir, run.phase ? "pause" : "complete");
      if (run.phase) {
        env.push_back(std::string("KVX_RESUME_PAUSE_PHASE=") + run.phase);
        env.push_back(std::string("KVX_RESUME_PAUSE_AT=") + run.at);
        env.push_back("KVX_RESUME_MARKER=" + marker.string());
      }
      const pid_t child = spawn_child(env);
      ASSERT_GT(child, 0);
      if (!run.phase) {
        int status = 0;
        waitpid(child, &status, 0);
        ASSERT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0) << "the child's install failed";
        continue;
      }
      const auto deadline = std::chrono::steady_clock::now() + 20s;
      while (!fs::exists(marker) && std::chrono::steady_clock::now() < deadline)
        std::this_thread::sleep_for(5ms);
      ASSERT_TRUE(kill_child(child)) << "the child ended before it was killed";
      ASSERT_TRUE(fs::exists(marker));
    }

    test::InstallRun run = test::plan_and_install(server.base_url(), install_dir, b);
    ASSERT_TRUE(run.status.ok()) << run.status.error().message();
    EXPECT_EQ(test::folder_files(install_dir), c.expected);
    EXPECT_EQ(test::temporaries_below(install_dir), std::vector<std::string>{});
    EXPECT_FALSE(fs::exists(install_dir / ".kvx/staging"));
    EXPECT_EQ(test::read_file(install_dir / ".kvx/installed.json"), b.manifest_bytes);
    // A check trusting the cache finds the folder up to date: the cache agrees with the files.
    const ReleaseClient client{ContentSource::from_base(server.base_url()), "", install_dir};
    auto again = verify_and_plan(client, b, false);
    ASSERT_TRUE(again.ok());
    EXPECT_TRUE(again->up_to_date);
  }
}

}  // namespace
}  // namespace kvx
