// launch_game with a tiny script as the game, and the news page probe against the in-process
// server.
#include <gtest/gtest.h>

#include <boost/json.hpp>

#include <fcntl.h>
#include <pthread.h>
#include <signal.h>
#include <unistd.h>

#include <chrono>
#include <filesystem>
#include <fstream>
#include <string>
#include <thread>

#include "kvx/build_config.hpp"
#include "kvx/digest.hpp"
#include "kvx/format.hpp"
#include "kvx/service/news_page.hpp"
#include "kvx/service/settings.hpp"
#include "kvx/state_folder.hpp"
#include "service_harness.hpp"
#include "support/case_name.hpp"
#include "support/release/release_harness.hpp"
#include "support/scoped_env.hpp"

namespace kvx::test {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;

// The game writes the folder it was started in to a file there.
constexpr const char* kGameScript = "#!/bin/sh\npwd -P > started-in\n";

// Child processes of this test that have ended but were not reaped.
int zombie_children() {
  int zombies = 0;
  for (const auto& entry : fs::directory_iterator("/proc")) {
    std::ifstream stat(entry.path() / "stat");
    std::string line;
    if (!std::getline(stat, line)) continue;
    const auto close = line.rfind(')');
    if (close == std::string::npos) continue;
    char state = 0;
    long parent = 0;
    if (std::sscanf(line.c_str() + close + 1, " %c %ld", &state, &parent) == 2 &&
        parent == getpid() && state == 'Z') {
      ++zombies;
    }
  }
  return zombies;
}

class LaunchGame : public ::testing::Test {
 public:  // the failure table arranges through these
  // Records `launch` as the installed release and writes the game script at bin/game.sh.
  void install_by_hand(std::map<std::string, std::string> launch) {
    const auto& release = server_.publish("1.0", {{"bin/game.sh", kGameScript}},
                                          [&](publish::PublishOptions& o) { o.launch = launch; });
    write_file(state_dir(dir()) / "installed.json", release.manifest_bytes);
    write_file(program(), kGameScript);
    fs::permissions(program(), fs::perms::owner_all, fs::perm_options::add);
  }
  fs::path dir() const { return h_.default_install_dir(); }
  fs::path program() const { return dir() / "bin" / "game.sh"; }

  ReleaseServer server_;  // only publishes: the launch reads nothing from the server
  ServiceHarness h_;
};

const std::map<std::string, std::string> kThisPlatform = {
    {std::string(kPlatformKey), "bin/game.sh"}};

TEST_F(LaunchGame, StartsTheProgramInTheInstallFolderAndReapsIt) {
  install_by_hand(kThisPlatform);
  service::Reply reply = h_.call("launch_game");
  ASSERT_TRUE(reply.ok()) << reply.error_text();
  EXPECT_EQ(reply.value(), nullptr);

  const fs::path marker = dir() / "started-in";
  for (int i = 0; i < 100 && read_file(marker).empty(); ++i) std::this_thread::sleep_for(50ms);
  EXPECT_EQ(read_file(marker), fs::canonical(dir()).string() + "\n");
  int zombies = 1;
  for (int i = 0; i < 100 && (zombies = zombie_children()) > 0; ++i) {
    std::this_thread::sleep_for(50ms);
  }
  EXPECT_EQ(zombies, 0);
  EXPECT_EQ(server_.http().request_count(), 0u);
}

// The launcher holds a descriptor without close-on-exec, ignores SIGPIPE and blocks SIGUSR1 on
// the calling thread (command threads inherit its mask); the game sees none of it.
TEST_F(LaunchGame, PassesOnlyTheStandardStreamsAndDefaultSignalState) {
  install_by_hand(kThisPlatform);
  fs::remove(program());
  fs::create_symlink(KVX_PROCESS_STATE_REPORTER, program());

  std::string standard;
  for (int fd = 0; fd <= 2; ++fd) {
    if (::fcntl(fd, F_GETFD) != -1) standard += " " + std::to_string(fd);
  }
  const int inheritable = ::open("/dev/null", O_RDONLY);
  ASSERT_GE(inheritable, 0);
  struct sigaction ignore {
  }, old_pipe{};
  ignore.sa_handler = SIG_IGN;
  ASSERT_EQ(::sigaction(SIGPIPE, &ignore, &old_pipe), 0);
  sigset_t usr1, old_mask;
  sigemptyset(&usr1);
  sigaddset(&usr1, SIGUSR1);
  ASSERT_EQ(::pthread_sigmask(SIG_BLOCK, &usr1, &old_mask), 0);

  service::Reply reply = h_.call("launch_game");

  ::pthread_sigmask(SIG_SETMASK, &old_mask, nullptr);
  ::sigaction(SIGPIPE, &old_pipe, nullptr);
  ::close(inheritable);
  ASSERT_TRUE(reply.ok()) << reply.error_text();
  const fs::path report = dir() / "process-state";
  for (int i = 0; i < 100 && !fs::exists(report); ++i) std::this_thread::sleep_for(50ms);
  EXPECT_EQ(read_file(report), "fds:" + standard + "\nsigpipe: default\nblocked:\nignored:\n");
}

// Enters a folder made for the test as the launcher's working folder; on leaving, removes what was
// made below it by its path from there (the absolute one may be too long) and goes back.
class WorkingFolder {
 public:
  explicit WorkingFolder(const fs::path& folder) : previous_(fs::current_path()) {
    fs::create_directories(folder);
    fs::current_path(folder);
  }
  ~WorkingFolder() {
    for (const auto& entry : fs::directory_iterator(".")) fs::remove_all(entry.path().filename());
    fs::current_path(previous_);
  }
  WorkingFolder(const WorkingFolder&) = delete;
  WorkingFolder& operator=(const WorkingFolder&) = delete;

 private:
  fs::path previous_;
};

struct RelativeFolder {
  const char* name;
  std::string install_dir;     // as launcher.json holds it, relative to the working folder
  std::string working_folder;  // below the test's folder
};

class LaunchFromRelativeFolder : public LaunchGame,
                                 public ::testing::WithParamInterface<RelativeFolder> {};

// The game that install placed in a folder relative to the launcher's working folder starts in
// that folder, though the child enters it before it starts the program.
TEST_P(LaunchFromRelativeFolder, StartsTheGameThatInstallPlaced) {
  const RelativeFolder& c = GetParam();
  server_.publish("1.0", {{"bin/reporter", read_file(KVX_PROCESS_STATE_REPORTER)}},
                  [](publish::PublishOptions& o) {
                    o.launch = {{std::string(kPlatformKey), "bin/reporter"}};
                  });
  write_file(h_.config_path(), service::config_file_text(service::Config{c.install_dir}));
  h_.restart();
  WorkingFolder working(h_.dir() / c.working_folder);
  EXPECT_EQ(h_.status_install_dir(), c.install_dir);
  h_.value_of("check_update", {{"repair", false}});
  service::Reply installed = h_.call("install", {{"repair", false}});
  ASSERT_TRUE(installed.ok()) << installed.error_text();
  service::Reply launched = h_.call("launch_game");
  ASSERT_TRUE(launched.ok()) << launched.error_text();
  const fs::path report =
      c.install_dir.empty() ? fs::path("process-state") : fs::path(c.install_dir) / "process-state";
  for (int i = 0; i < 100 && !fs::exists(report); ++i) std::this_thread::sleep_for(50ms);
  EXPECT_TRUE(fs::exists(report));
}

// Folders of 200 bytes, nested to a relative folder of 3,840 bytes, below a working folder whose
// absolute path is over 250 bytes: the absolute program path passes PATH_MAX (4,096).
std::string nested_folders() {
  std::string folder;
  for (int i = 0; i < 19; ++i) folder += std::string(200, 'd') + "/";
  return folder + "Dravencol Tesmavorin";
}

INSTANTIATE_TEST_SUITE_P(
    Folders, LaunchFromRelativeFolder,
    ::testing::Values(RelativeFolder{"relative", "games/Dravencol Tesmavorin", "work"},
                      RelativeFolder{"empty_is_the_working_folder", "", "work"},
                      RelativeFolder{"absolute_form_past_path_max", nested_folders(),
                                     std::string(250, 'w')}),
    CaseName());

struct LaunchFailure {
  const char* name;
  std::function<void(LaunchGame&)> arrange;
  std::function<std::string(LaunchGame&)> error;
};

class LaunchGameFailure : public LaunchGame, public ::testing::WithParamInterface<LaunchFailure> {};

TEST_P(LaunchGameFailure, AnswersTheErrorText) {
  GetParam().arrange(*this);
  service::Reply reply = h_.call("launch_game");
  ASSERT_FALSE(reply.ok());
  EXPECT_EQ(reply.error_text(), GetParam().error(*this));
}

std::string not_installed(LaunchGame&) {
  return "bad release data: the game is not installed";
}

INSTANTIATE_TEST_SUITE_P(
    Cases, LaunchGameFailure,
    ::testing::Values(
        LaunchFailure{"no_installed_manifest",
                      [](LaunchGame& t) {
                        t.install_by_hand(kThisPlatform);
                        fs::remove(state_dir(t.dir()) / "installed.json");
                      },
                      not_installed},
        LaunchFailure{"damaged_installed_manifest",
                      [](LaunchGame& t) {
                        t.install_by_hand(kThisPlatform);
                        write_file(state_dir(t.dir()) / "installed.json", "{\"format\":1");
                      },
                      not_installed},
        LaunchFailure{"entries_for_other_platforms_only",
                      [](LaunchGame& t) {
                        t.install_by_hand({{"windows", "bin/game.sh"}, {"Linux", "bin/game.sh"}});
                      },
                      [](LaunchGame&) -> std::string {
                        return "bad release data: this release has no launcher entry for this "
                               "platform";
                      }},
        LaunchFailure{"program_deleted",
                      [](LaunchGame& t) {
                        t.install_by_hand(kThisPlatform);
                        fs::remove(t.program());
                      },
                      [](LaunchGame& t) {
                        return "file error at " + t.program().string() +
                               ": No such file or directory (os error 2)";
                      }}),
    CaseName());

class NewsPage : public HttpServerTest {};

TEST_F(NewsPage, AnswersTheConfiguredAddressAndTheBodyDigest) {
  http_.serve("/launcher/", "<h1>news</h1>", "text/html");
  http_.serve("/empty", "", "text/html");
  http_.on_get("/moved", [&](const httplib::Request&, httplib::Response& r) {
    r.set_redirect(http_.url("/launcher/"));
  });
  struct Case {
    const char* path;
    std::string body;
  };
  for (const Case& c :
       {Case{"/launcher/", "<h1>news</h1>"}, Case{"/empty", ""}, Case{"/moved", "<h1>news</h1>"}}) {
    const std::string url = http_.url(c.path);
    EXPECT_EQ(serialize(service::probe_news_page(url)),
              R"({"url":")" + url + R"(","digest":")" + sha256_hex(c.body) + R"("})");
  }
  // A client of its own: no user agent, and no compression, so the body is hashed as sent.
  for (const SeenRequest& seen : http_.requests()) {
    EXPECT_EQ(seen.header("User-Agent"), "");
    EXPECT_EQ(seen.header("Accept-Encoding"), "");
  }
}

TEST_F(NewsPage, AnyFailureIsNull) {
  http_.serve_status("/404", 404, "gone");
  http_.serve_status("/500", 500, "oops");
  http_.on_get("/slow", [](const httplib::Request&, httplib::Response& r) {
    // Headers at once, then a byte a second for far longer than the probe waits.
    r.set_chunked_content_provider("text/html", [](size_t, httplib::DataSink& sink) {
      for (int i = 0; i < 120 && sink.is_writable(); ++i) {
        if (!sink.write("x", 1)) return false;
        std::this_thread::sleep_for(1s);
      }
      sink.done();
      return true;
    });
  });
  const std::string tls = "https://127.0.0.1:" + std::to_string(http_.port()) + "/launcher/";
  for (const std::string& url : {http_.url("/404"), http_.url("/500"), http_.url("/slow"), tls}) {
    const auto started = std::chrono::steady_clock::now();
    EXPECT_EQ(service::probe_news_page(url), nullptr) << url;
    // Ends long before the slow body would: the probe's own limit stopped it.
    EXPECT_LT(std::chrono::steady_clock::now() - started, 60s) << url;
  }
}

// The command asks for the built-in address only. A proxy on loopback stands in for the network:
// it sees the tunnel the command asks for and refuses it, so the command has nothing to show.
TEST_F(NewsPage, CommandProbesTheBuiltInAddressAndAnswersNullOnFailure) {
  if (std::string_view(kvx::build::kSite) != "https://tesmavorin.example") {
    GTEST_SKIP() << "the expected address is that of a build with the default site";
  }
  const ScopedEnv proxy("https_proxy", http_.base_url().c_str());
  const ScopedEnv all("ALL_PROXY", nullptr);
  const ScopedEnv no_proxy("no_proxy", nullptr);
  const ScopedEnv no_proxy_upper("NO_PROXY", nullptr);

  EXPECT_EQ(service::news_page_url(), "https://tesmavorin.example/launcher/");
  ServiceHarness h;
  service::Reply reply = h.call("news_page");
  ASSERT_TRUE(reply.ok()) << reply.error_text();
  EXPECT_EQ(reply.value(), nullptr);
  const auto seen = http_.requests();
  ASSERT_EQ(seen.size(), 1u);
  EXPECT_EQ(seen[0].method, "CONNECT");
  EXPECT_EQ(seen[0].target, "tesmavorin.example:443");
}

}  // namespace
}  // namespace kvx::test
