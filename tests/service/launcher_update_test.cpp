// check_launcher_update and install_launcher_update through the dispatcher, against an update
// feed and packages served over HTTP and signed with a test minisign key.
#include <gtest/gtest.h>

#include <boost/json.hpp>

#include <chrono>
#include <filesystem>
#include <future>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "kvx/service/busy_flag.hpp"
#include "kvx/service/launcher_update.hpp"
#include "minisign_signer.hpp"
#include "service_harness.hpp"
#include "support/http_server.hpp"
#include "support/temp_dir.hpp"
#include "test_updater_host.hpp"

namespace kvx::test {
namespace {

using namespace std::chrono_literals;

// Fixture with an old program file at bin/launcher in a temporary folder and a test host whose
// updater reads the feed at /launcher/latest.json, trusts the signer's public key and reports
// version 0.3.7. The host's initializer reads http_, signer_ and program_, which works only
// because those members are declared, and so built, before host_.
class LauncherUpdate : public ::testing::Test {
 protected:
  LauncherUpdate()
      : program_(dir_.write("bin/launcher", "old program")),
        host_(std::make_shared<TestUpdaterHost>(service::UpdaterConfig{
            {http_.url("/launcher/latest.json")}, signer_.pubkey_setting(), "0.3.7", program_})),
        h_(host_) {}

  // Publishes `version` in the feed with its package at /launcher/<version> (unless
  // `serve_package` is false), signed with the test key.
  void publish(const std::string& version, const std::string& package,
               boost::json::value notes = nullptr, bool serve_package = true) {
    // The signature covers the `package` bytes even when the package is not served here, so a test
    // that later serves other bytes at that address gets a download that fails verification.
    boost::json::object feed{{"version", version},
                             {"url", http_.url("/launcher/" + version)},
                             {"signature", signer_.sign(package)}};
    // The key is left out rather than written as null; the check still answers "notes":null for
    // such a feed.
    if (!notes.is_null()) feed["notes"] = notes;
    // Each publish replaces the whole feed, so publishing a lower version afterwards makes the
    // next check find nothing newer.
    http_.serve("/launcher/latest.json", boost::json::serialize(feed), "application/json");
    if (serve_package) http_.serve("/launcher/" + version, package);
  }

  // Collects the launcher progress payloads in the order the harness saw them; events from earlier
  // installs stay in the list until the harness's events are cleared.
  std::vector<boost::json::value> progress() {
    std::vector<boost::json::value> payloads;
    for (auto& [event, payload] : h_.events().seen()) {
      if (event == service::kLauncherProgressEvent) payloads.push_back(payload);
    }
    return payloads;
  }

  // An install that succeeded asks for the restart and never answers.
  void expect_restart(std::future<service::Reply> answer, int restarts = 1) {
    // A ready future whose get throws std::future_error means its promise was dropped without a
    // value, which is how an install that goes on to restart shows that it never answered.
    ASSERT_EQ(answer.wait_for(30s), std::future_status::ready) << "the command is still running";
    EXPECT_THROW(answer.get(), std::future_error) << "the command answered";
    EXPECT_EQ(host_->restarts(), restarts);
  }

  std::string pending_version() {
    auto pending = h_.state().pending_update.copy();
    return pending ? pending->version : "<none>";
  }

  MinisignSigner signer_;
  TempDir dir_;
  HttpServer http_;
  std::filesystem::path program_;
  std::shared_ptr<TestUpdaterHost> host_;
  ServiceHarness h_;  // last: its tasks end before the rest goes
};

// The offer serializes with version before notes, and a successful check leaves that version as
// the pending update for a later install.
TEST_F(LauncherUpdate, CheckAnswersTheOfferInKeyOrderAndKeepsItPending) {
  publish("0.4.0", "package", "Faster start.");
  EXPECT_EQ(serialize(h_.value_of("check_launcher_update")),
            R"({"version":"0.4.0","notes":"Faster start."})");
  EXPECT_EQ(pending_version(), "0.4.0");

  publish("0.4.1", "package");  // no notes in the feed
  EXPECT_EQ(serialize(h_.value_of("check_launcher_update")), R"({"version":"0.4.1","notes":null})");
  EXPECT_EQ(pending_version(), "0.4.1");
}

TEST_F(LauncherUpdate, CheckFindingNothingNewerClearsThePendingUpdate) {
  publish("0.4.0", "package");
  h_.value_of("check_launcher_update");
  // Against the running 0.3.7: an equal version, a lower one, and a pre-release of 0.3.7, which
  // ranks below 0.3.7 itself; each answers null and drops the offer left by the first check.
  for (const char* version : {"0.3.7", "0.3.6", "0.3.7-rc.1"}) {
    publish(version, "package");
    EXPECT_TRUE(h_.value_of("check_launcher_update").is_null()) << version;
    EXPECT_EQ(pending_version(), "<none>");
  }
  // With nothing pending, install refuses with its own text and must not leave the busy flag
  // taken.
  service::Reply reply = h_.call("install_launcher_update");
  EXPECT_EQ(reply.error_text(), service::kNoLauncherUpdateText);
  EXPECT_FALSE(h_.state().busy.load());
}

TEST_F(LauncherUpdate, FailedCheckKeepsTheEarlierOfferAndItStillInstalls) {
  publish("0.4.0", "the new launcher");
  h_.value_of("check_launcher_update");

  // Three failed checks in turn: an HTTP 500, a feed whose version is a number, and an updater
  // that cannot be built once the key is emptied; none of them clears the pending 0.4.0.
  http_.serve_status("/launcher/latest.json", 500);
  EXPECT_EQ(h_.call("check_launcher_update").error_text(),
            "the update feed answered with status: 500 Internal Server Error");
  http_.serve("/launcher/latest.json", "{\"version\": 1}");
  EXPECT_EQ(h_.call("check_launcher_update").error_text(), "the update feed is not a valid feed");
  const std::string key = signer_.pubkey_setting();
  host_->set_pubkey("");  // the updater cannot be obtained
  EXPECT_EQ(h_.call("check_launcher_update").error_text(),
            "the updater's public key is not a minisign public key");
  host_->set_pubkey(key);
  EXPECT_EQ(pending_version(), "0.4.0");

  // A small package arrives in one chunk: one event, whose `done` is the package size.
  expect_restart(h_.start("install_launcher_update"));
  EXPECT_EQ(dir_.read("bin/launcher"), "the new launcher");
  ASSERT_EQ(progress().size(), 1u);
  EXPECT_EQ(serialize(progress()[0]), R"({"done":16,"total":16})");
}

TEST_F(LauncherUpdate, DownloadWithoutContentLengthCountsEveryChunkWithNullTotal) {
  // Served with a chunked provider, so no Content-Length reaches the client and every progress
  // event has a null total; each call writes 50000 bytes from the given offset, so the 400000
  // bytes take eight writes before the provider calls done.
  const std::string package(400000, 'x');
  publish("0.4.0", package, nullptr, /*serve_package=*/false);
  http_.on_get("/launcher/0.4.0", [package](const httplib::Request&, httplib::Response& res) {
    res.set_chunked_content_provider("application/octet-stream",
                                     [package](std::size_t offset, httplib::DataSink& sink) {
                                       if (offset >= package.size()) {
                                         sink.done();
                                         return true;
                                       }
                                       std::this_thread::sleep_for(2ms);
                                       return sink.write(package.data() + offset, 50000);
                                     });
  });
  h_.value_of("check_launcher_update");
  expect_restart(h_.start("install_launcher_update"));

  std::vector<boost::json::value> events = progress();
  // Done must rise strictly from event to event and end at the full 400000 bytes.
  ASSERT_GE(events.size(), 2u);
  std::uint64_t last = 0;
  for (const auto& e : events) {
    EXPECT_TRUE(e.at("total").is_null());
    EXPECT_GT(e.at("done").to_number<std::uint64_t>(), last);
    last = e.at("done").to_number<std::uint64_t>();
  }
  EXPECT_EQ(last, package.size());
  EXPECT_EQ(dir_.read("bin/launcher"), package);
}

TEST_F(LauncherUpdate, FailedDownloadReleasesTheFlagAndTheNextInstallStartsOver) {
  const std::string package(300000, 'n');
  publish("0.4.0", package, nullptr, /*serve_package=*/false);
  h_.value_of("check_launcher_update");

  // The first attempt fails on the HTTP status; the second gets bytes that differ from the signed
  // package by a trailing suffix.
  http_.serve_status("/launcher/0.4.0", 404, "gone");
  EXPECT_EQ(h_.call("install_launcher_update").error_text(),
            "Download request failed with status: 404 Not Found");
  // A package that does not verify is never installed.
  http_.serve("/launcher/0.4.0", package + "tampered");
  EXPECT_EQ(h_.call("install_launcher_update").error_text(),
            "the launcher update's signature does not verify");
  // After both failures the flag is free, the offer is kept, the old program is untouched and no
  // restart was asked for.
  EXPECT_FALSE(h_.state().busy.load());
  EXPECT_EQ(pending_version(), "0.4.0");
  EXPECT_EQ(dir_.read("bin/launcher"), "old program");
  EXPECT_EQ(host_->restarts(), 0);

  // Clearing the events makes progress() see only the next attempt, so its counts can be checked
  // from zero.
  h_.events().clear();
  http_.serve("/launcher/0.4.0", package);
  expect_restart(h_.start("install_launcher_update"));
  std::vector<boost::json::value> events = progress();
  ASSERT_FALSE(events.empty());
  // The tampered download counted 300008 bytes before; this one counts from 0 again.
  EXPECT_EQ(serialize(events.back()), R"({"done":300000,"total":300000})");
  EXPECT_EQ(dir_.read("bin/launcher"), package);
}

// A link planted at the program's temporary name is replaced, never written through.
TEST_F(LauncherUpdate, ALinkAtTheTemporaryNameRedirectsNothing) {
  // The link points at a file outside bin; the install must replace the link, not write the
  // package into the file it names.
  const std::string package(200000, 'p');
  publish("0.4.0", package);
  const std::filesystem::path victim = dir_.write("victim", "untouched");
  std::filesystem::create_symlink(victim, dir_ / "bin/.launcher.kvx-tmp");
  h_.value_of("check_launcher_update");
  expect_restart(h_.start("install_launcher_update"));
  EXPECT_EQ(dir_.read("bin/launcher"), package);
  EXPECT_FALSE(std::filesystem::is_symlink(program_));
  EXPECT_EQ(dir_.read("victim"), "untouched");
  // symlink_status inspects the link itself, so this also catches a leftover link whose target is
  // gone, which exists() on the followed path would miss.
  EXPECT_FALSE(std::filesystem::exists(std::filesystem::symlink_status(dir_ / "bin/.launcher.kvx-tmp")));
}

// A held busy flag makes the install refuse before it touches the offer or sends any event.
TEST_F(LauncherUpdate, InstallWhileAnotherOperationRunsLeavesThePendingUpdateAlone) {
  publish("0.4.0", "package");
  h_.value_of("check_launcher_update");
  auto before = h_.state().pending_update.copy();
  {
    // The guard frees the flag when this block ends, so only the one call sees it taken.
    auto busy = service::BusyGuard::take(h_.state().busy);  // as a game install holds it
    EXPECT_EQ(h_.call("install_launcher_update").error_text(), service::kBusyText);
  }
  EXPECT_EQ(h_.state().pending_update.copy(), before);
  EXPECT_TRUE(h_.events().seen().empty());
}

// The download is held half done by a gate, so the test can act while the install holds the busy
// flag: a game check is refused as busy, while a launcher check still runs and clears the shared
// offer. The install then finishes with the offer it had already taken.
TEST_F(LauncherUpdate, RunningInstallHoldsTheFlagAndGoesOnWithItsCopy) {
  const std::string package(200000, 'c');
  publish("0.4.0", package, nullptr, /*serve_package=*/false);
  auto gate = std::make_shared<std::promise<void>>();
  std::shared_future<void> opened = gate->get_future().share();
  http_.on_get("/launcher/0.4.0", [package, opened](const httplib::Request&,
                                                    httplib::Response& res) {
    res.set_chunked_content_provider(
        "application/octet-stream", [package, opened](std::size_t offset, httplib::DataSink& sink) {
          // The first call sends 1000 bytes, which yields a progress event; the next call blocks
          // until the test opens the gate, then sends the remaining 199000 bytes at once.
          if (offset == 0) return sink.write(package.data(), 1000);
          opened.wait();
          sink.write(package.data() + 1000, package.size() - 1000);
          sink.done();
          return true;
        });
  });
  h_.value_of("check_launcher_update");
  std::future<service::Reply> install = h_.start("install_launcher_update");
  // Waits up to 3000 × 10 ms, 30 seconds, for the first progress event.
  for (int i = 0; i < 3000 && progress().empty(); ++i) std::this_thread::sleep_for(10ms);
  ASSERT_FALSE(progress().empty()) << "the download did not start";

  EXPECT_EQ(h_.call("check_update", {{"repair", false}}).error_text(), service::kBusyText);
  publish("0.3.7", "package");
  // The launcher check is not refused by the flag the install holds; finding 0.3.7 no newer, it
  // clears the pending offer.
  EXPECT_TRUE(h_.value_of("check_launcher_update").is_null());
  EXPECT_EQ(pending_version(), "<none>");

  // Opening the gate lets the held chunk go out so the install can finish.
  gate->set_value();
  expect_restart(std::move(install));
  EXPECT_EQ(dir_.read("bin/launcher"), package);
}

}  // namespace
}  // namespace kvx::test
