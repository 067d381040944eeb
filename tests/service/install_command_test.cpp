// The install command through the dispatcher: its guard, its answer and its "progress" events.
#include <gtest/gtest.h>

#include <boost/json.hpp>

#include <algorithm>
#include <chrono>
#include <filesystem>
#include <future>
#include <string>
#include <vector>

#include "kvx/format.hpp"
#include "kvx/service/install_command.hpp"
#include "service_harness.hpp"
#include "support/release/release_harness.hpp"

namespace kvx::test {
namespace {

namespace fs = std::filesystem;

// The files total 10 + 3000 + 3 = 3013 bytes, the total_bytes in the expected events.
const std::map<std::string, std::string> kGame = {
    {"game.sh", "#!/bin/sh\n"}, {"data/a.bin", std::string(3000, 'a')}, {"data/b.txt", "bee"}};

void raw_blobs(publish::PublishOptions& o) {
  o.encoding = publish::BlobEncoding::Raw;
}

class InstallCommand : public ::testing::Test {
 protected:
  // Every test starts with release 1.0 published and served.
  InstallCommand() { server_.publish("1.0", kGame, raw_blobs); }

  boost::json::value check(bool repair = false) {
    return h_.value_of("check_update", {{"repair", repair}});
  }
  service::Reply install(bool repair = false) { return h_.call("install", {{"repair", repair}}); }
  fs::path game_dir() const { return h_.default_install_dir(); }

  // The payloads of the "progress" events seen so far, serialised; other events fail the test.
  std::vector<std::string> progress() {
    // Any event other than "progress" fails the test while the payloads are collected.
    std::vector<std::string> out;
    for (const auto& [event, payload] : h_.events().seen()) {
      EXPECT_EQ(event, "progress");
      out.push_back(serialize(payload));
    }
    return out;
  }

  ReleaseServer server_;
  ServiceHarness h_;  // after the server: its tasks end first
};

// Without a prior check, install refuses, frees the flag, creates no folder, emits no event and
// sends no request to the server.
TEST_F(InstallCommand, BeforeAnyCheckAsksForOneAndTouchesNothing) {
  EXPECT_EQ(install().error_text(), "Check for updates first.");
  EXPECT_FALSE(h_.state().busy.load());
  EXPECT_FALSE(fs::exists(game_dir()));
  EXPECT_TRUE(h_.events().seen().empty());
  EXPECT_EQ(server_.http().request_count(), 0u);
}

TEST_F(InstallCommand, InstallsTheCheckedReleaseReportingEachStep) {
  check();
  service::Reply reply = install();
  ASSERT_TRUE(reply.ok()) << reply.error_text();
  EXPECT_EQ(reply.value(), "1.0");
  for (const auto& [path, content] : kGame) EXPECT_EQ(read_file(game_dir() / path), content);

  std::vector<std::string> events = progress();
  // At least one download event plus the four final events.
  ASSERT_GE(events.size(), 5u);
  EXPECT_EQ(
      events.front(),
      R"({"phase":"download","done_bytes":0,"total_bytes":3013,"files_done":0,"files_total":3})");
  // The last four events are one install event per file (1, 2, then 3 of 3), all after the 3013
  // bytes are in, then done.
  std::vector<std::string> tail(events.end() - 4, events.end());
  EXPECT_EQ(
      tail,
      (std::vector<std::string>{
          R"({"phase":"install","done_bytes":3013,"total_bytes":3013,"files_done":1,"files_total":3})",
          R"({"phase":"install","done_bytes":3013,"total_bytes":3013,"files_done":2,"files_total":3})",
          R"({"phase":"install","done_bytes":3013,"total_bytes":3013,"files_done":3,"files_total":3})",
          R"({"phase":"done","done_bytes":3013,"total_bytes":3013,"files_done":3,"files_total":3})"}));

  // The kept release is unchanged, and the next check sees it installed.
  EXPECT_EQ(h_.state().release.copy()->manifest.version, "1.0");
  // A fresh check now sees 1.0 installed with nothing to download.
  boost::json::value again = check();
  EXPECT_EQ(again.at("installed_version"), "1.0");
  EXPECT_EQ(again.at("up_to_date"), true);
  EXPECT_EQ(again.at("download_bytes"), 0u);
}

// The release from the first check is still kept, so a second install runs against it and finds
// every file in place. Its events are download and done, with all counts 0.
TEST_F(InstallCommand, SecondInstallWithoutACheckFindsNothingToDo) {
  check();
  ASSERT_TRUE(install().ok());
  // Counts the first install's events so that only the second install's events are compared.
  const size_t before = h_.events().seen().size();
  service::Reply reply = install();
  ASSERT_TRUE(reply.ok()) << reply.error_text();
  EXPECT_EQ(reply.value(), "1.0");
  std::vector<std::string> events = progress();
  EXPECT_EQ(
      std::vector<std::string>(events.begin() + before, events.end()),
      (std::vector<std::string>{
          R"({"phase":"download","done_bytes":0,"total_bytes":0,"files_done":0,"files_total":0})",
          R"({"phase":"done","done_bytes":0,"total_bytes":0,"files_done":0,"files_total":0})"}));
}

// Changing the folder drops the checked release, so install asks for a check again and the new
// folder is never created.
TEST_F(InstallCommand, ChangingTheFolderDropsTheCheckedRelease) {
  check();
  ASSERT_TRUE(h_.call("set_install_dir", {{"path", (h_.dir() / "elsewhere").string()}}).ok());
  EXPECT_EQ(install().error_text(), "Check for updates first.");
  EXPECT_FALSE(fs::exists(h_.dir() / "elsewhere"));
}

// Removing the first file's blob makes the download fail. The flag is freed, the kept release
// stays at 1.0 and no installed record is written.
TEST_F(InstallCommand, PipelineFailureIsAnsweredAndKeepsTheRelease) {
  check();
  auto manifest = parse_manifest(server_.read("manifests/1.0.json"));
  ASSERT_TRUE(manifest.ok());
  server_.remove(blob_path(manifest->files[0]));

  service::Reply reply = install();
  ASSERT_FALSE(reply.ok());
  EXPECT_EQ(reply.error_text().rfind("network or storage error: blobs/", 0), 0u)
      << reply.error_text();
  EXPECT_FALSE(h_.state().busy.load());
  EXPECT_EQ(h_.state().release.copy()->manifest.version, "1.0");
  EXPECT_FALSE(fs::exists(state_dir(game_dir()) / "installed.json"));
}

TEST_F(InstallCommand, RepairHashesAgainWhatTheCacheWouldTrust) {
  check();
  ASSERT_TRUE(install().ok());
  // Same size and time, other content: only a fresh hash can tell.
  const fs::path damaged = game_dir() / "data/b.txt";
  // The old modification time is restored after the rewrite, so size and time match what the cache
  // saw and only the content differs.
  const auto mtime = fs::last_write_time(damaged);
  write_file(damaged, "BEE");
  fs::last_write_time(damaged, mtime);

  // A plain check trusts the cache and reports up to date. A repair check hashes again and finds
  // the one damaged file.
  EXPECT_EQ(check(false).at("up_to_date"), true);
  boost::json::value repair_check = check(true);
  EXPECT_EQ(repair_check.at("up_to_date"), false);
  EXPECT_EQ(repair_check.at("files_to_write"), 1u);

  const size_t before = h_.events().seen().size();
  ASSERT_TRUE(install(true).ok());
  EXPECT_EQ(read_file(damaged), "bee");
  std::vector<std::string> events = progress();
  // Only data/b.txt, whose content is 3 bytes, is written, so done reports 3 bytes and 1 file.
  EXPECT_EQ(events.back(),
            R"({"phase":"done","done_bytes":3,"total_bytes":3,"files_done":1,"files_total":1})");
  // Exactly one install event follows the repair install.
  EXPECT_EQ(std::count_if(events.begin() + before, events.end(),
                          [](const std::string& e) { return e.find("\"install\"") != e.npos; }),
            1);
}

// The blob handler blocks for up to 20 s after signalling entry, which holds the install
// mid-download with the flag taken.
TEST_F(InstallCommand, OtherCommandsMeetTheRunningInstall) {
  check();
  auto manifest = parse_manifest(server_.read("manifests/1.0.json"));
  ASSERT_TRUE(manifest.ok());
  const std::string held_blob = "/" + blob_path(manifest->files[0]);
  std::promise<void> entered;
  std::promise<void> open;
  std::shared_future<void> gate = open.get_future().share();
  server_.http().on_get(held_blob, [&, gate, file = server_.root() / held_blob.substr(1)](
                                       const httplib::Request&, httplib::Response& response) {
    entered.set_value();
    gate.wait_for(std::chrono::seconds(20));
    response.set_content(read_file(file), "application/octet-stream");
  });

  std::future<service::Reply> running = h_.start("install", {{"repair", false}});
  ASSERT_EQ(entered.get_future().wait_for(std::chrono::seconds(20)), std::future_status::ready);
  // While the install holds the flag, the three flagged commands are refused. get_status and
  // release_hint still answer, and launch_game fails because nothing is installed yet.
  for (const char* command : {"check_update", "install"}) {
    EXPECT_EQ(h_.call(command, {{"repair", false}}).error_text(),
              "Another operation is already running.");
  }
  EXPECT_EQ(h_.call("set_install_dir", {{"path", "/elsewhere"}}).error_text(),
            "Another operation is already running.");
  EXPECT_TRUE(h_.call("get_status").ok());
  EXPECT_TRUE(h_.call("release_hint").ok());
  EXPECT_EQ(h_.call("launch_game").error_text(), "bad release data: the game is not installed");
  // Opening the gate lets the held download finish and the install answer.
  open.set_value();

  service::Reply reply = ServiceHarness::wait(std::move(running));
  ASSERT_TRUE(reply.ok()) << reply.error_text();
  EXPECT_EQ(reply.value(), "1.0");
  EXPECT_FALSE(h_.state().busy.load());
}

// emit_progress wraps the sink so that an exception thrown by emit does not leave the callback.
TEST(EmitProgress, DeliveryFailureNeverReachesThePipeline) {
  struct FailingSink : service::EventSink {
    void emit(std::string_view, const boost::json::value&) override {
      throw std::runtime_error("window closed");
    }
  };
  ProgressCallback callback = service::emit_progress(std::make_shared<FailingSink>());
  EXPECT_NO_THROW(callback(InstallProgress{"download", 0, 1, 0, 1}));
}

}  // namespace
}  // namespace kvx::test
