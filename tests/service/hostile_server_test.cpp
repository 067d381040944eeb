// Install, update check and self-update against a server that misbehaves: every fault ends the
// command within the limits with a clear text, places nothing, keeps memory and the staging file
// bounded, frees the single-operation flag, and the same folder installs from a healthy server
// next.
#include <gtest/gtest.h>

#include <sys/resource.h>

#include <atomic>
#include <chrono>
#include <filesystem>
#include <functional>
#include <future>
#include <iostream>
#include <memory>
#include <optional>
#include <string>
#include <thread>

#include "kvx/format.hpp"
#include "kvx/http_client.hpp"
#include "kvx/transfer_limits.hpp"
#include "minisign_signer.hpp"
#include "service_harness.hpp"
#include "support/fault_server.hpp"
#include "support/release/release_harness.hpp"
#include "support/scoped_env.hpp"
#include "test_updater_host.hpp"

namespace kvx::test {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;

// Shortens the stall window so the stall faults end within seconds. The constructor sets it and
// the destructor restores kStallWindow. It is the "2 seconds" in the stall text.
constexpr std::chrono::milliseconds kTestStallWindow = 2s;
// 4 << 20 is 4,194,304 bytes. It is given to the updater as the package limit, and both the
// endless and the one-GiB bodies exceed it.
constexpr std::uint64_t kTestPackageMax = 4 << 20;
constexpr std::uint64_t kMiB = 1 << 20;

// The 300,000-byte data/big.bin is the blob whose staging temporary the test watches and whose
// path the Blob target faults.
const std::map<std::string, std::string> kGame = {{"game.sh", "#!/bin/sh\n"},
                                                  {"data/big.bin", std::string(300'000, 'g')}};

// ru_maxrss is taken as kilobytes and scaled by 1024. It is a peak, so the test can only bound how
// much the peak grew while the command ran.
std::uint64_t peak_rss_bytes() {
  rusage usage{};
  getrusage(RUSAGE_SELF, &usage);
  return static_cast<std::uint64_t>(usage.ru_maxrss) * 1024;
}

// What the faulty transfer is and what its failure reads.
enum class Target { ChannelPointer, Blob, UpdateFeed, LauncherPackage };

// The two faults whose expected failure is a size limit rather than a stall or a reset.
bool too_large(Fault fault) {
  return fault == Fault::EndlessBody || fault == Fault::OneGiB;
}

std::string fault_name(Fault fault) {
  switch (fault) {
    case Fault::EndlessBody:
      return "EndlessBody";
    case Fault::LongerThanLength:
      return "LongerThanLength";
    case Fault::TwoBytesASecond:
      return "TwoBytesASecond";
    case Fault::HeadersThenSilence:
      return "HeadersThenSilence";
    case Fault::OneGiB:
      return "OneGiB";
    case Fault::Reset:
      return "Reset";
  }
  return "?";
}

// These names differ from the enumerators (for example "CheckUpdatePointer" for ChannelPointer).
// They form the second half of each generated test name and of the printed line.
std::string target_name(Target target) {
  switch (target) {
    case Target::ChannelPointer:
      return "CheckUpdatePointer";
    case Target::Blob:
      return "InstallBlob";
    case Target::UpdateFeed:
      return "LauncherCheckFeed";
    case Target::LauncherPackage:
      return "LauncherInstallPackage";
  }
  return "?";
}

// Each case pairs one fault with one target, so there are 6 × 4 = 24 cases.
class HostileServer : public ::testing::TestWithParam<std::tuple<Fault, Target>> {
 protected:
  // Members are built in declaration order, so dir_, faults_ and signer_ exist before program_ and
  // host_ use them. The updater gets the feed URL on the fault server, the signer's public key,
  // "0.3.7", the program path and kTestPackageMax.
  HostileServer()
      : program_(dir_.write("bin/launcher", "old program")),
        host_(std::make_shared<TestUpdaterHost>(
            service::UpdaterConfig{{faults_.base_url() + "/launcher/latest.json"},
                                   signer_.pubkey_setting(),
                                   "0.3.7",
                                   program_,
                                   kTestPackageMax})),
        h_(host_) {
    // Release 1.0 is published, then its manifest is searched for data/big.bin, so big_ holds the
    // entry used for the blob path, the staging name and the size bound.
    const auto& release = releases_.publish(
        "1.0", kGame, [](publish::PublishOptions& o) { o.encoding = publish::BlobEncoding::Raw; });
    Result<Manifest> manifest = parse_manifest(release.manifest_bytes);
    EXPECT_TRUE(manifest.ok());
    if (manifest) {
      for (const FileEntry& entry : manifest->files) {
        if (entry.path == "data/big.bin") big_ = entry;
      }
    }
    // The fault server serves the release tree, a 0.4.0 package of "new program " plus 200,000
    // bytes, and a feed whose signature field is the signer's output as a JSON string.
    faults_.serve_folder(releases_.root());
    const std::string package = "new program " + std::string(200'000, 'p');
    faults_.serve("/launcher/0.4.0", package);
    faults_.serve("/launcher/latest.json",
                  R"({"version":"0.4.0","url":")" + faults_.base_url() +
                      R"(/launcher/0.4.0","signature":)" +
                      boost::json::serialize(boost::json::value(signer_.sign(package))) + "}");
    set_stall_window(kTestStallWindow);
  }
  ~HostileServer() override { set_stall_window(kStallWindow); }

  // The path on the fault server where the current target's fault is set.
  std::string faulty_path() const {
    switch (std::get<1>(GetParam())) {
      case Target::ChannelPointer:
        return "/channels/stable.json";
      case Target::Blob:
        return "/" + blob_path(big_);
      case Target::UpdateFeed:
        return "/launcher/latest.json";
      case Target::LauncherPackage:
        return "/launcher/0.4.0";
    }
    return {};
  }

  // The command that meets the fault, after what it needs ran against the healthy server;
  // nothing when it ended without an answer (a launcher update installed asks for the restart).
  std::optional<service::Reply> run_faulty_command() {
    // For ChannelPointer and UpdateFeed the test body sets the fault before this runs, so the
    // first request meets it. For Blob and LauncherPackage the check runs against the healthy
    // server first, and only then is the blob or package faulted.
    switch (std::get<1>(GetParam())) {
      case Target::ChannelPointer:
        return h_.call("check_update", {{"repair", false}});
      case Target::Blob:
        h_.value_of("check_update", {{"repair", false}});
        faults_.set_fault(faulty_path(), std::get<0>(GetParam()));
        return h_.call("install", {{"repair", false}});
      case Target::UpdateFeed:
        return h_.call("check_launcher_update");
      case Target::LauncherPackage:
        h_.value_of("check_launcher_update");
        faults_.set_fault(faulty_path(), std::get<0>(GetParam()));
        // The command is started rather than called, so a hang shows as "hung" after 30 s. A
        // future_error from get is taken as the command ending without an answer.
        std::future<service::Reply> answer = h_.start("install_launcher_update");
        if (answer.wait_for(30s) != std::future_status::ready) return service::Reply::error("hung");
        try {
          return answer.get();
        } catch (const std::future_error&) {
          return std::nullopt;
        }
    }
    return service::Reply::error("no target");
  }

  // The failure's text, or "" where the fault does no harm (a client reads Content-Length bytes).
  struct Expected {
    std::string text;
    bool exact;
  };
  // Worked case: UpdateFeed with TwoBytesASecond gives "the update feed could not be read: " plus
  // the stall text, exact. Blob with OneGiB gives the verification text instead of a size text.
  // Reset on any target gives only the prefix, inexact.
  Expected expected() const {
    const Fault fault = std::get<0>(GetParam());
    const bool large = too_large(fault);
    const bool stalled = fault == Fault::TwoBytesASecond || fault == Fault::HeadersThenSilence;
    const std::string stall = "Operation too slow. Less than 1024 bytes received in 2 seconds";
    // LongerThanLength expects no failure on every target.
    if (fault == Fault::LongerThanLength) return {"", true};
    std::string prefix;
    switch (std::get<1>(GetParam())) {
      case Target::ChannelPointer:
        prefix = "network or storage error: channels/stable.json: ";
        if (large) return {prefix + too_large_text(kChannelPointerMaxBytes), true};
        break;
      case Target::Blob:
        if (large)
          return {"release check failed: downloaded content for data/big.bin failed verification",
                  true};
        prefix = "network or storage error: " + blob_path(big_) + ": ";
        break;
      case Target::UpdateFeed:
        prefix = "the update feed could not be read: ";
        if (large) return {prefix + too_large_text(kUpdateFeedMaxBytes), true};
        break;
      case Target::LauncherPackage:
        prefix = "the launcher update could not be downloaded: ";
        if (large) return {prefix + too_large_text(kTestPackageMax), true};
        break;
    }
    if (stalled) return {prefix + stall, true};
    // A reset has no fixed text, so only the prefix is required and the test then asks for more
    // text after it.
    return {prefix, false};  // a reset: the client's own words follow
  }

  // No game file and no launcher package is in place, and nothing is left half-written.
  void expect_nothing_placed() {
    // Game files, the installed record, the staged blob, the unchanged launcher and its temporary
    // are all checked.
    const fs::path game = h_.default_install_dir();
    EXPECT_FALSE(fs::exists(game / "game.sh"));
    EXPECT_FALSE(fs::exists(game / "data/big.bin"));
    EXPECT_FALSE(fs::exists(game / ".kvx/installed.json"));
    EXPECT_FALSE(fs::exists(game / ".kvx/staging" / big_.sha256));
    EXPECT_EQ(dir_.read("bin/launcher"), "old program");
    EXPECT_FALSE(fs::exists(dir_ / "bin/.launcher.kvx-tmp"));
  }

  // The healthy server next: the game installs into the same folder and the launcher updates.
  void expect_healthy_run() {
    // The server is healed and the whole sequence runs again: check, install, compare big.bin,
    // check the launcher feed, then start the launcher install.
    faults_.heal();
    h_.value_of("check_update", {{"repair", false}});
    ASSERT_TRUE(h_.call("install", {{"repair", false}}).ok());
    EXPECT_EQ(read_file(fs::path(h_.default_install_dir()) / "data/big.bin"),
              kGame.at("data/big.bin"));
    h_.value_of("check_launcher_update");
    std::future<service::Reply> update = h_.start("install_launcher_update");
    ASSERT_EQ(update.wait_for(30s), std::future_status::ready);
    // This is reached only after a failed faulty run, which has not restarted, so the healthy
    // update makes the first restart.
    EXPECT_EQ(host_->restarts(), 1);
    EXPECT_TRUE(dir_.read("bin/launcher").starts_with("new program "));
  }

  MinisignSigner signer_;
  ReleaseTree releases_;  // published into here; the fault server serves it
  FaultServer faults_;
  // Points KVX_CDN at the fault server, so the service's content base is that server. It comes
  // after faults_ because it reads that server's URL.
  ScopedEnv cdn_{"KVX_CDN", faults_.base_url().c_str()};
  TempDir dir_;
  fs::path program_;
  std::shared_ptr<TestUpdaterHost> host_;
  ServiceHarness h_;  // last: its tasks end before the rest goes
  // Filled in the constructor body from the published manifest.
  FileEntry big_;
};

TEST_P(HostileServer, FailsInTimeBoundedAndRecovers) {
  // The staging temporary of the faulty blob is watched while the command runs.
  std::atomic<bool> running{true};
  std::atomic<std::uintmax_t> largest_part{0};
  const fs::path part =
      fs::path(h_.default_install_dir()) / ".kvx/staging" / ("." + big_.sha256 + ".kvx-tmp");
  // Polls the staging temporary every millisecond and keeps the largest size seen. This catches
  // growth past the entry's size even if the file is removed before the command answers.
  std::thread watcher([&] {
    while (running) {
      std::error_code ec;
      const std::uintmax_t size = fs::file_size(part, ec);
      if (!ec && size > largest_part) largest_part = size;
      std::this_thread::sleep_for(1ms);
    }
  });
  // For the two targets that are a check's first request, the fault goes on before the command
  // starts.
  if (std::get<1>(GetParam()) == Target::ChannelPointer ||
      std::get<1>(GetParam()) == Target::UpdateFeed) {
    faults_.set_fault(faulty_path(), std::get<0>(GetParam()));
  }
  const std::uint64_t rss_before = peak_rss_bytes();
  const auto start = std::chrono::steady_clock::now();
  const std::optional<service::Reply> answered = run_faulty_command();
  // An empty result becomes Reply::none() so that reply can always be read. The missing answer
  // itself is checked through answered.
  const service::Reply reply = answered.value_or(service::Reply::none());
  const auto took = std::chrono::steady_clock::now() - start;
  running = false;
  watcher.join();

  const Expected want = expected();
  std::cout << "[ fault    ] " << fault_name(std::get<0>(GetParam())) << " on "
            << target_name(std::get<1>(GetParam())) << ": "
            << std::chrono::duration_cast<std::chrono::milliseconds>(took).count() << " ms, "
            << (reply.ok() ? "no error" : reply.error_text()) << "\n";
  // The 20 s bound is well above the 2 s stall window, so only a command that ignores the window
  // fails here.
  EXPECT_LT(took, 20s) << "the command hung";
  // The staging temporary never grew past the size the manifest gives for big.bin.
  EXPECT_LE(largest_part.load(), big_.size);
  // A peak growth under 64 MiB shows that a one-GiB or endless body is not held in memory.
  EXPECT_LT(peak_rss_bytes() - rss_before, 64 * kMiB);
  EXPECT_FALSE(h_.state().busy.load());
  // Empty expected text means LongerThanLength: only the announced length is read.
  if (want.text.empty()) {
    // Only the announced length is taken: the command succeeds as against a healthy server.
    if (std::get<1>(GetParam()) == Target::LauncherPackage) {
      // For the launcher package, success means a restart and no reply, so answered must be empty.
      EXPECT_FALSE(answered) << answered->error_text();
      EXPECT_EQ(host_->restarts(), 1);
    } else {
      EXPECT_TRUE(reply.ok()) << reply.error_text();
    }
    return;
  }
  ASSERT_FALSE(reply.ok());
  // Only a reset is inexact.
  if (want.exact) {
    EXPECT_EQ(reply.error_text(), want.text);
  } else {
    EXPECT_TRUE(reply.error_text().starts_with(want.text)) << reply.error_text();
    EXPECT_GT(reply.error_text().size(), want.text.size());
  }
  expect_nothing_placed();
  // Only the blob target with an oversized body requires the staging temporary to be gone.
  if (std::get<1>(GetParam()) == Target::Blob && too_large(std::get<0>(GetParam()))) {
    // A blob longer than it is stored takes its staging temporary with it.
    EXPECT_FALSE(fs::exists(part));
  }
  // Recovery runs only after a failed command; the LongerThanLength cases returned earlier.
  expect_healthy_run();
}

// All 24 fault and target pairs.
INSTANTIATE_TEST_SUITE_P(
    Faults, HostileServer,
    ::testing::Combine(::testing::Values(Fault::EndlessBody, Fault::LongerThanLength,
                                         Fault::TwoBytesASecond, Fault::HeadersThenSilence,
                                         Fault::OneGiB, Fault::Reset),
                       ::testing::Values(Target::ChannelPointer, Target::Blob, Target::UpdateFeed,
                                         Target::LauncherPackage)),
    [](const auto& info) {
      // Gives test names such as "OneGiB_InstallBlob".
      return fault_name(std::get<0>(info.param)) + "_" + target_name(std::get<1>(info.param));
    });

}  // namespace
}  // namespace kvx::test
