// install_release failures: each ends the run with its text and leaves the disk as it stood.
#include <gtest/gtest.h>
#include <zstd.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <memory>
#include <thread>

#include "kvx/digest.hpp"
#include "kvx/http_client.hpp"
#include "kvx/transfer_limits.hpp"
#include "support/release/release_harness.hpp"

namespace kvx {
namespace {

namespace fs = std::filesystem;
using test::folder_files;
using test::noise;

// Two entries, so the target lands at manifest index 1; its 150000 bytes, half a repeated letter
// and half noise, make several 32768-byte frames, which the first shape below reuses.
const std::map<std::string, std::string> kFiles = {
    {"bin/game", "#!/bin/sh\n"},
    {"data/target.pak", std::string(100000, 'a') + noise(50000, 3)},
};

class InstallFailureTest : public ::testing::Test {
 protected:
  void SetUp() override {
    // Zstd with small frames, so that the damaged, truncated and junk cases below hit the decoder
    // rather than a plain copy.
    tree_.publish("1.0", kFiles, [](publish::PublishOptions& o) {
      o.encoding = publish::BlobEncoding::Zstd;
      o.frame_bytes = 32768;
    });
    release_ = tree_.verified();
    target_ = release_.manifest.files[1];
    // Every test indexes `files[1]` as the target, so a different manifest order must stop here
    // and not inside a test.
    ASSERT_EQ(target_.path, "data/target.pak");
  }

  // Answers the target's blob request with `respond` instead of the stored blob.
  void answer_target(test::HttpServer::Handler respond) {
    // Registered on the same path as the tree's own blob, so the server answers with `respond` in
    // place of the stored file.
    server_.http().on_get("/" + blob_path(target_), std::move(respond));
  }
  std::string stored_target() const { return test::read_file(tree_.blob_file(target_)); }
  fs::path staging() const { return install_dir_ / ".kvx" / "staging"; }
  fs::path staged(const std::string& suffix) const { return staging() / (target_.sha256 + suffix); }
  // The temporary sits beside the staged blob with a leading dot; the corrupt-download messages
  // quote this path.
  fs::path staged_temporary() const { return staging() / ("." + target_.sha256 + ".kvx-tmp"); }

  test::InstallRun install() {
    return test::plan_and_install(server_.base_url(), install_dir_, release_);
  }

  test::ReleaseTree tree_;
  test::TreeServer server_{tree_.root()};
  test::TempDir dir_;
  fs::path install_dir_ = dir_ / "game";
  VerifiedRelease release_;
  FileEntry target_;
};

// Every name in staging is a verified blob of the release: no temporary, nothing half written.
void expect_only_verified_blobs(const fs::path& staging, const Manifest& manifest) {
  // The error_code overload ends the loop at once when staging does not exist, so a run that never
  // created it passes instead of throwing.
  std::error_code ec;
  for (const auto& item : fs::directory_iterator(staging, ec)) {
    const std::string name = item.path().filename().string();
    const auto entry = std::find_if(manifest.files.begin(), manifest.files.end(),
                                    [&](const FileEntry& e) { return e.sha256 == name; });
    // A failed ASSERT here returns from this helper only; the calling test goes on to its next
    // checks.
    ASSERT_NE(entry, manifest.files.end()) << name;
    EXPECT_EQ(sha256_hex(test::read_file(item.path())), name);
  }
}

// Three blob shapes times ten failures; after each one the staging folder, the game folder, the
// installed record and the reports are checked.
TEST_F(InstallFailureTest, FetchFailuresLeaveNoTemporaryAndKeepVerifiedBlobs) {
  // The blob shapes a decoding takes: small frames, one large frame, large ones in many frames.
  struct Shape {
    const char* name;
    std::string content;
    std::uint64_t frame_bytes;
  } shapes[] = {
      {"small, many frames", kFiles.at("data/target.pak"), 32768},
      {"large, one frame", noise(5 << 20, 7), 0},
      {"large, many frames", noise(5 << 20, 8), 1 << 20},
  };
  const std::string verification = "downloaded content for data/target.pak failed verification";
  // Each shape is published as a new version (2.1, 2.2, 2.3), so the target's content and digest
  // change per shape.
  int version = 1;
  for (const Shape& shape : shapes) {
    tree_.publish("2." + std::to_string(version++),
                  {{"bin/game", "#!/bin/sh\n"}, {"data/target.pak", shape.content}},
                  [&](publish::PublishOptions& o) {
                    o.encoding = publish::BlobEncoding::Zstd;
                    o.frame_bytes = shape.frame_bytes;
                  });
    release_ = tree_.verified();
    target_ = release_.manifest.files[1];
    const std::string blob = blob_path(target_);
    const std::string corrupt = "corrupt download " + staged_temporary().string() + ": ";
    const std::string stored = stored_target();
    std::string damaged = stored;  // the publisher's frames carry checksums
    // Forty bytes starting at offset 200 are flipped, so this assumes every shape's stored blob is
    // longer than 240 bytes.
    for (size_t i = 200; i < 240; ++i) damaged[i] ^= 0x5A;
    std::string bad_magic = stored;
    // Flipping one bit of the first byte spoils the frame's magic number, which the decoder
    // rejects as an unknown frame descriptor.
    bad_magic[0] ^= 0x01;
    // The length of the first zstd frame only; for the one-frame shape that is the whole blob, so
    // `junk` ends up 13 bytes longer than the stored size.
    const std::string first_frame =
        stored.substr(0, ZSTD_findFrameCompressedSize(stored.data(), stored.size()));
    const std::string junk = first_frame + "trailing junk";
    // Past the stored size the transfer stops before the decoder sees the junk.
    const bool junk_fits = junk.size() <= stored.size();
    // Wraps a fixed body in a handler; each call gets its own copy of the body.
    auto serve = [](std::string body) {
      return [body](auto&, auto& res) { res.set_content(body, "x/y"); };
    };

    struct Case {
      const char* name;
      test::HttpServer::Handler respond;
      CoreError::Kind kind;
      std::string text;  // the error's whole text, or its start when `prefix_only`
      bool prefix_only = false;
      bool other_digest = false;  // the entry names another digest; its path serves the blob
    } cases[] = {
        {"404", [](auto&, auto& res) { res.status = 404; }, CoreError::Kind::Fetch,
         blob + ": HTTP 404 Not Found"},
        {"500",
         [](auto&, auto& res) {
           res.status = 500;
           res.set_content("oops", "text/plain");
         },
         CoreError::Kind::Fetch, blob + ": HTTP 500 Internal Server Error"},
        {"body cut off",
         [stored](auto&, auto& res) {
           // Announces the full length but writes half and then returns false, so the client sees
           // a short body instead of an HTTP error.
           res.set_content_provider(stored.size(), "application/octet-stream",
                                    [stored](size_t, size_t, httplib::DataSink& sink) {
                                      sink.write(stored.data(), stored.size() / 2);
                                      return false;  // drops the connection
                                    });
         },
         CoreError::Kind::Fetch, blob + ": ", true},
        {"damaged zstd", serve(damaged), CoreError::Kind::BadData, corrupt, true},
        {"not a zstd frame", serve(bad_magic), CoreError::Kind::BadData,
         corrupt + "Unknown frame descriptor"},
        {"zstd cut short", serve(stored.substr(0, stored.size() - 30)), CoreError::Kind::BadData,
         corrupt + "incomplete frame"},
        {"garbage after the last frame", serve(junk),
         junk_fits ? CoreError::Kind::BadData : CoreError::Kind::Integrity,
         junk_fits ? corrupt + "Unknown frame descriptor" : verification},
        {"more bytes than stored", serve(stored + "garbage"), CoreError::Kind::Integrity,
         verification},
        {"another blob", serve(test::read_file(tree_.blob_file(release_.manifest.files[0]))),
         CoreError::Kind::Integrity, verification},
        {"right length, wrong digest", serve(stored), CoreError::Kind::Integrity, verification,
         false, true},
    };
    for (const Case& c : cases) {
      SCOPED_TRACE(std::string(shape.name) + ": " + c.name);
      // Staging lives under the install folder, so this also clears blobs kept by the previous
      // case.
      fs::remove_all(install_dir_);
      // A copy, so the digest change made for `other_digest` does not carry over into `release_`
      // and later cases.
      VerifiedRelease release = release_;
      if (c.other_digest) {
        // The changed digest moves the request to another path, which is given the genuine blob:
        // the length matches, but the digest check fails.
        release.manifest.files[1].sha256 = sha256_hex("other content");
        server_.http().on_get("/" + blob_path(release.manifest.files[1]), c.respond);
      } else {
        answer_target(c.respond);
      }
      test::InstallRun run = test::plan_and_install(server_.base_url(), install_dir_, release);
      ASSERT_FALSE(run.status.ok());
      const CoreError& error = run.status.error();
      EXPECT_EQ(error.kind(), c.kind) << error.message();
      if (c.prefix_only) {
        // `rfind` at position 0 is a starts-with test; the next check requires something after the
        // prefix.
        EXPECT_EQ(error.text().rfind(c.text, 0), 0u) << error.text();
        EXPECT_GT(error.text().size(), c.text.size()) << error.text();
      } else {
        EXPECT_EQ(error.text(), c.text);
      }
      expect_only_verified_blobs(staging(), release.manifest);
      EXPECT_TRUE(folder_files(install_dir_).empty());
      EXPECT_FALSE(fs::exists(install_dir_ / ".kvx" / "installed.json"));
      // No report after the failure, and none of the placing phase: the failed blob is not
      // counted.
      for (const InstallProgress& r : run.reports) {
        // A report from the install phase here would mean placing began even though a download
        // failed.
        EXPECT_EQ(r.phase, "download");
        EXPECT_LT(r.files_done, r.files_total);
      }
      // Bytes that do not decode end the transfer with their first piece: none is counted.
      if (std::string(c.name) == "not a zstd frame") {
        // Only the first entry's stored bytes may have been counted; `back()` assumes at least the
        // opening report was sent.
        EXPECT_LE(run.reports.back().done_bytes, release.manifest.files[0].stored_size);
      }
    }
  }
}

TEST_F(InstallFailureTest, EntriesThatDisagreeWithTheirBlobFailVerification) {
  // One size is just above the blob's decoded length and one is far below it; both must fail the
  // same verification.
  for (auto [name, size] :
       {std::pair{"one byte longer", target_.size + 1},
        std::pair{"far shorter than the blob decodes to", std::uint64_t{100}}}) {
    SCOPED_TRACE(name);
    fs::remove_all(install_dir_);
    // `install()` reads `release_`, so this edit is what makes the entry disagree; each loop pass
    // overwrites it.
    release_.manifest.files[1].size = size;
    test::InstallRun run = install();
    ASSERT_FALSE(run.status.ok());
    EXPECT_EQ(run.status.error().message(),
              "release check failed: downloaded content for data/target.pak failed verification");
    expect_only_verified_blobs(staging(), release_.manifest);
  }
}

TEST_F(InstallFailureTest, AStalledTransferFailsAfterTheLimit) {
  const std::string stored = stored_target();
  // Shared with the provider so it can stop waiting once the install has returned; otherwise it
  // would hold a server thread for up to 5 s (100 × 50 ms).
  auto client_gone = std::make_shared<std::atomic<bool>>(false);
  answer_target([stored, client_gone](auto&, auto& res) {
    res.set_content_provider(stored.size(), "application/octet-stream",
                             [client_gone](size_t, size_t, httplib::DataSink&) {
                               // The answer's head went out; its body never comes.
                               for (int i = 0; i < 100 && !*client_gone; ++i)
                                 std::this_thread::sleep_for(std::chrono::milliseconds(50));
                               return false;
                             });
  });
  // A 1 s window against a provider that would wait 5 s shows which side ended the transfer; the 4
  // s bound leaves slack for the timing.
  set_stall_window(std::chrono::seconds(1));
  const auto start = std::chrono::steady_clock::now();
  test::InstallRun run = install();
  const auto took = std::chrono::steady_clock::now() - start;
  // Restored before any ASSERT, since a failing ASSERT returns early and would leave the short
  // window in place for later tests.
  set_stall_window(kStallWindow);
  *client_gone = true;
  ASSERT_FALSE(run.status.ok());
  EXPECT_EQ(run.status.error().kind(), CoreError::Kind::Fetch);
  const std::string blob = blob_path(target_) + ": ";
  EXPECT_EQ(run.status.error().text().rfind(blob, 0), 0u) << run.status.error().text();
  EXPECT_LT(took, std::chrono::seconds(4)) << "the stall limit, not the server, ended it";
}

TEST_F(InstallFailureTest, ADestinationThatIsAFolderStopsThePlacing) {
  // A non-empty folder at the file's path, so placing cannot replace it.
  fs::create_directories(install_dir_ / "data/target.pak/inside");
  test::InstallRun run = install();
  ASSERT_FALSE(run.status.ok());
  const fs::path dest = install_dir_ / "data/target.pak";
  EXPECT_EQ(run.status.error().message(),
            "file error at " + dest.string() + ": Is a directory (os error 21)");
  // Placing writes a dot-named temporary next to the destination; none may be left behind after
  // the error.
  EXPECT_FALSE(fs::exists(install_dir_ / "data/.target.pak.kvx-tmp"));
  EXPECT_TRUE(fs::exists(staged("")));  // staging kept for the next install
  EXPECT_FALSE(fs::exists(install_dir_ / ".kvx" / "installed.json"));
  // Files placed before it stay; the run sent their reports and no more.
  EXPECT_EQ(test::read_file(install_dir_ / "bin/game"), kFiles.at("bin/game"));
  ASSERT_FALSE(run.reports.empty());
  EXPECT_EQ(run.reports.back(),
            (InstallProgress{"install", run.plan.download_bytes, run.plan.download_bytes, 1, 2}));
}

TEST_F(InstallFailureTest, AStalePathThatIsNowAFolderIsLeftAndForgotten) {
  auto files = kFiles;
  files["old.txt"] = "old";
  // 0.9 adds `old.txt`; `release_` is still the 1.0 from SetUp, so planning toward it lists
  // `old.txt` as stale.
  tree_.publish("0.9", files);
  ASSERT_TRUE(
      test::plan_and_install(server_.base_url(), install_dir_, tree_.verified()).status.ok());
  ASSERT_EQ(load_hash_cache(install_dir_).entries.count("old.txt"), 1u);

  // The plan still names old.txt; by install time it has become a folder.
  const ReleaseClient client{ContentSource::from_base(server_.base_url()), "", install_dir_};
  auto plan = verify_and_plan(client, release_, false);
  ASSERT_TRUE(plan.ok());
  ASSERT_EQ(plan->stale, std::vector<std::string>{"old.txt"});
  // Replaced only after planning, so the plan still expects a file there when the install runs.
  fs::remove(install_dir_ / "old.txt");
  fs::create_directory(install_dir_ / "old.txt");
  test::InstallRun run = test::install_with_plan(server_.base_url(), install_dir_, release_, *plan);
  ASSERT_TRUE(run.status.ok()) << run.status.error().message();
  EXPECT_TRUE(fs::is_directory(install_dir_ / "old.txt"));
  // The folder is kept, yet its cache entry is dropped, so no later plan trusts a record for a
  // path that is no longer a file.
  EXPECT_EQ(load_hash_cache(install_dir_).entries.count("old.txt"), 0u);
}

}  // namespace
}  // namespace kvx
