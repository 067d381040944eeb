// The launcher's own files when something else stands at their names: a device behind a link, a
// FIFO (empty, or holding bytes with its writer open), a folder, a sparse file past every bound.
// Each counts as missing or damaged; none is read, no read blocks on it and none is held whole.
#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <boost/json.hpp>

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <filesystem>
#include <functional>
#include <mutex>
#include <optional>
#include <stop_token>
#include <string>
#include <thread>

#include "service_harness.hpp"
#include "support/release/release_harness.hpp"

namespace kvx::test {
namespace {

namespace fs = std::filesystem;

struct Planted {
  const char* name;
  // Returns the writing end of a pipe that the test holds open, or -1.
  std::function<int(const fs::path&)> plant;
};

constexpr std::string_view kPipeBytes = "{}";

const Planted kPlanted[] = {
    {"link to /dev/zero",
     [](const fs::path& at) {
       fs::create_symlink("/dev/zero", at);
       return -1;
     }},
    {"FIFO",
     [](const fs::path& at) {
       EXPECT_EQ(::mkfifo(at.c_str(), 0644), 0);
       return -1;
     }},
    // A read would take the bytes and then wait for more.
    {"FIFO holding bytes, its writing end open",
     [](const fs::path& at) {
       EXPECT_EQ(::mkfifo(at.c_str(), 0644), 0);
       const int writer = ::open(at.c_str(), O_RDWR | O_NONBLOCK | O_CLOEXEC);
       EXPECT_EQ(::write(writer, kPipeBytes.data(), kPipeBytes.size()),
                 static_cast<ssize_t>(kPipeBytes.size()));
       return writer;
     }},
    {"folder",
     [](const fs::path& at) {
       fs::create_directory(at);
       return -1;
     }},
    {"300 MB sparse file",
     [](const fs::path& at) {
       write_file(at, "");
       fs::resize_file(at, 300'000'000);
       return -1;
     }},
};

// Closes `fd` unless dismissed within a generous wait: a read that waits on the pipe then ends
// (and the bytes it took show the fault) instead of hanging the suite.
class PipeWatch {
 public:
  explicit PipeWatch(int fd) : fd_(fd) {
    if (fd_ < 0) return;
    watch_ = std::jthread([this](std::stop_token stop) {
      std::mutex m;
      std::unique_lock lock(m);
      std::condition_variable_any().wait_for(lock, stop, std::chrono::seconds(20),
                                             [] { return false; });
      if (!stop.stop_requested()) ::close(fd_.exchange(-1));
    });
  }
  ~PipeWatch() { static_cast<void>(dismiss()); }

  // The bytes left in the pipe; nothing once the watch had to close it.
  std::optional<std::string> dismiss() {
    watch_ = {};
    const int fd = fd_.exchange(-1);
    if (fd < 0) return std::nullopt;
    char left[16];
    const ssize_t n = ::read(fd, left, sizeof left);
    ::close(fd);
    return std::string(left, n > 0 ? static_cast<std::size_t>(n) : 0);
  }

 private:
  std::atomic<int> fd_;
  std::jthread watch_;
};

TEST(LocalFiles, AnythingButABoundedRegularFileCountsAsMissing) {
  const std::map<std::string, std::string> game = {{"game.sh", "#!/bin/sh\n"}, {"data/a", "a"}};
  ReleaseServer server;
  server.publish("1.0", game);
  struct File {
    const char* name;
    std::function<fs::path(const ServiceHarness&)> path;
    // A check that saves the hash cache does so by a rename, which a folder at its name stops.
    bool save_stopped_by_folder;
  };
  const File files[] = {
      {"launcher.json", [](const ServiceHarness& h) { return h.config_path(); }, false},
      {"hashcache.json",
       [](const ServiceHarness& h) {
         return fs::path(h.default_install_dir()) / ".kvx/hashcache.json";
       },
       true},
      {"installed.json",
       [](const ServiceHarness& h) {
         return fs::path(h.default_install_dir()) / ".kvx/installed.json";
       },
       false},
  };
  for (const File& file : files) {
    for (const Planted& planted : kPlanted) {
      SCOPED_TRACE(std::string(file.name) + " as " + planted.name);
      ServiceHarness h;
      const fs::path at = file.path(h);
      fs::create_directories(at.parent_path());
      PipeWatch pipe(planted.plant(at));
      h.restart();  // the settings are read at start

      const boost::json::value status = h.value_of("get_status");
      EXPECT_EQ(text(status.at("install_dir")), h.default_install_dir());
      EXPECT_EQ(status.at("installed_version"), nullptr);
      const service::Reply check = h.call("check_update", {{"repair", false}});
      const bool folder = std::string_view(planted.name) == "folder";
      if (!check.ok() && file.save_stopped_by_folder && folder) {
        EXPECT_EQ(check.error_text(),
                  "file error at " + at.string() + ": Is a directory (os error 21)");
      } else {
        ASSERT_TRUE(check.ok()) << check.error_text();
        EXPECT_EQ(check.value().at("installed_version"), nullptr);
        EXPECT_EQ(check.value().at("files_to_write"), game.size());
      }
      EXPECT_FALSE(h.state().busy.load());
      if (std::string_view(planted.name).starts_with("FIFO holding")) {
        EXPECT_EQ(pipe.dismiss(), std::string(kPipeBytes)) << "the pipe was read";
      }
    }
  }
}

}  // namespace
}  // namespace kvx::test
