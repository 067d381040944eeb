// The launcher's own files when something else stands at their names: a device behind a link, a
// FIFO, a folder, a sparse file past every bound. Each counts as missing or damaged; no read
// blocks on it (a hang runs into the suite's time-out) and no read holds it whole.
#include <gtest/gtest.h>
#include <sys/stat.h>

#include <boost/json.hpp>

#include <filesystem>
#include <functional>
#include <string>

#include "service_harness.hpp"
#include "support/release/release_harness.hpp"

namespace kvx::test {
namespace {

namespace fs = std::filesystem;

struct Planted {
  const char* name;
  std::function<void(const fs::path&)> plant;
};

const Planted kPlanted[] = {
    {"link to /dev/zero", [](const fs::path& at) { fs::create_symlink("/dev/zero", at); }},
    {"FIFO", [](const fs::path& at) { ASSERT_EQ(::mkfifo(at.c_str(), 0644), 0); }},
    {"folder", [](const fs::path& at) { fs::create_directory(at); }},
    {"300 MB sparse file",
     [](const fs::path& at) {
       write_file(at, "");
       fs::resize_file(at, 300'000'000);
     }},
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
      planted.plant(at);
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
    }
  }
}

}  // namespace
}  // namespace kvx::test
