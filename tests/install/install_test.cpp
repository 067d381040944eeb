// install_release end to end: releases made by the publisher, planned by verify_and_plan and
// installed from an HTTP server and from a local folder.
#include <gtest/gtest.h>
#include <unistd.h>

#include "install/decode.hpp"
#include "kvx/digest.hpp"
#include "kvx/fileio.hpp"
#include "support/release/release_harness.hpp"

namespace kvx {
namespace {

namespace fs = std::filesystem;
using test::folder_files;
using test::noise;

// The report sequence of one successful run: the first "download", the fetches' "download"
// reports with counters that never go back, one "install" per placed file, one "done".
void expect_report_sequence(const std::vector<InstallProgress>& reports, const Plan& plan) {
  const std::uint64_t b = plan.download_bytes, d = plan.downloads.size(), n = plan.needed.size();
  ASSERT_GE(reports.size(), 2u);
  EXPECT_EQ(reports.front(), (InstallProgress{"download", 0, b, 0, d}));
  size_t i = 1;
  InstallProgress last = reports.front();
  for (; i < reports.size() && reports[i].phase == "download"; ++i) {
    const InstallProgress& r = reports[i];
    EXPECT_GE(r.done_bytes, last.done_bytes);
    EXPECT_GE(r.files_done, last.files_done);
    EXPECT_LE(r.done_bytes, b);
    EXPECT_EQ(r.total_bytes, b);
    EXPECT_EQ(r.files_total, d);
    last = r;
  }
  EXPECT_EQ(last.files_done, d);
  EXPECT_EQ(last.done_bytes, b);
  for (std::uint64_t placed = 1; placed <= n; ++placed, ++i) {
    ASSERT_LT(i, reports.size());
    EXPECT_EQ(reports[i], (InstallProgress{"install", b, b, placed, n}));
  }
  ASSERT_EQ(i + 1, reports.size());
  EXPECT_EQ(reports[i], (InstallProgress{"done", b, b, n, n}));
}

enum class SourceKind { Http, Local };

class PipelineTest : public ::testing::TestWithParam<SourceKind> {
 protected:
  std::string base() const {
    return GetParam() == SourceKind::Http ? server_.base_url() : tree_.root().string();
  }
  test::InstallRun install(bool fresh = false) {
    return test::plan_and_install(base(), install_dir_, tree_.verified(), fresh);
  }
  fs::path state() const { return install_dir_ / ".kvx"; }

  test::ReleaseTree tree_;
  test::TreeServer server_{tree_.root()};
  test::TempDir dir_;
  fs::path install_dir_ = dir_ / "Dravencol Tesmavorin";
};

const std::map<std::string, std::string> kRelease1 = {
    {"bin/game", "#!/bin/sh\necho 1.0\n"},
    {"data/level1.pak", noise(300000, 1)},
    {"data/level2.pak", std::string(200000, 'x') + noise(1000, 2)},
    {"data/same-as-level2.pak", std::string(200000, 'x') + noise(1000, 2)},
    {"docs/Readme.txt", "read me\n"},
    {"empty.cfg", ""},
    {"old/removed.txt", "goes away in 1.1\n"},
};

TEST_P(PipelineTest, FreshInstallPlacesEveryFileAndRecordsTheRelease) {
  tree_.publish("1.0", kRelease1, [](publish::PublishOptions& o) { o.frame_bytes = 65536; });
  test::InstallRun run = install();
  ASSERT_TRUE(run.status.ok()) << run.status.error().message();

  EXPECT_EQ(folder_files(install_dir_), kRelease1);
  EXPECT_EQ(test::read_file(state() / "installed.json"), tree_.verified().manifest_bytes);
  EXPECT_FALSE(fs::exists(state() / "staging"));
  EXPECT_FALSE(fs::exists(install_dir_ / "bin" / ".game.kvx-tmp"));
  // The release's program can be started; its data files stay plain.
  EXPECT_EQ(::access((install_dir_ / "bin" / "game").c_str(), X_OK), 0);
  EXPECT_EQ(fs::status(install_dir_ / "data" / "level1.pak").permissions() & fs::perms::owner_exec,
            fs::perms::none);
  // Two entries share one blob: one fetch, two placed files.
  EXPECT_EQ(run.plan.downloads.size(), kRelease1.size() - 1);
  EXPECT_EQ(run.plan.needed.size(), kRelease1.size());
  if (GetParam() == SourceKind::Http) {
    for (const FileEntry& e : run.plan.downloads)
      EXPECT_EQ(server_.requests_for("/" + blob_path(e)), 1) << e.path;
  }
  expect_report_sequence(run.reports, run.plan);

  // The cache vouches for every placed file: a second plan reads none and is up to date.
  const HashCache cache = load_hash_cache(install_dir_);
  for (const FileEntry& e : tree_.verified().manifest.files) {
    auto meta = file_metadata(join_manifest_path(install_dir_, e.path));
    ASSERT_TRUE(meta.ok());
    EXPECT_EQ(cache.entries.at(e.path), (CacheEntry{e.size, meta->mtime_ns, e.sha256})) << e.path;
  }
  const ReleaseClient client{ContentSource::from_base(base()), "", install_dir_};
  auto again = verify_and_plan(client, tree_.verified(), false);
  ASSERT_TRUE(again.ok());
  EXPECT_TRUE(again->up_to_date);
}

TEST_P(PipelineTest, UpdateWritesChangedFilesAndRemovesStaleOnes) {
  tree_.publish("1.0", kRelease1);
  ASSERT_TRUE(install().status.ok());

  auto release2 = kRelease1;
  release2["bin/game"] = "#!/bin/sh\necho 1.1\n";
  release2.erase("old/removed.txt");
  release2.erase("docs/Readme.txt");
  release2["docs/README.txt"] = "read me\n";  // renamed in letter case only
  release2["data/new.pak"] = noise(5000, 9);
  tree_.publish("1.1", release2);
  server_.clear_counts();
  test::InstallRun run = install();
  ASSERT_TRUE(run.status.ok()) << run.status.error().message();

  std::vector<std::string> needed;
  for (const FileEntry& e : run.plan.needed) needed.push_back(e.path);
  EXPECT_EQ(needed, (std::vector<std::string>{"bin/game", "data/new.pak", "docs/README.txt"}));
  // On a case-sensitive disk the old spelling is another file, and stale.
  ASSERT_FALSE(names_ignore_case(state()));
  EXPECT_EQ(run.plan.stale, (std::vector<std::string>{"docs/Readme.txt", "old/removed.txt"}));
  EXPECT_FALSE(fs::exists(install_dir_ / "old/removed.txt"));
  EXPECT_TRUE(fs::is_directory(install_dir_ / "old"));  // folders are never removed
  EXPECT_EQ(folder_files(install_dir_), release2);
  EXPECT_EQ(load_hash_cache(install_dir_).entries.count("old/removed.txt"), 0u);
  EXPECT_EQ(parse_manifest(test::read_file(state() / "installed.json"))->version, "1.1");
  expect_report_sequence(run.reports, run.plan);
}

TEST_P(PipelineTest, RepairRewritesACorruptedFile) {
  tree_.publish("1.0", kRelease1);
  ASSERT_TRUE(install().status.ok());
  // Same size, new content: only a repair (which ignores the cache) can be sure to notice.
  std::string damaged = kRelease1.at("data/level1.pak");
  damaged[1000] ^= 1;
  test::write_file(install_dir_ / "data/level1.pak", damaged);

  test::InstallRun run = install(/*fresh=*/true);
  ASSERT_TRUE(run.status.ok()) << run.status.error().message();
  ASSERT_EQ(run.plan.needed.size(), 1u);
  EXPECT_EQ(run.plan.needed[0].path, "data/level1.pak");
  EXPECT_EQ(folder_files(install_dir_), kRelease1);
  expect_report_sequence(run.reports, run.plan);
}

TEST_P(PipelineTest, NothingToDoStillRecordsTheRelease) {
  tree_.publish("1.0", kRelease1);
  ASSERT_TRUE(install().status.ok());
  const ReleaseClient client{ContentSource::from_base(base()), "", install_dir_};
  auto plan = verify_and_plan(client, tree_.verified(), false);
  ASSERT_TRUE(plan.ok());
  ASSERT_TRUE(plan->up_to_date);
  test::write_file(state() / "installed.json", "damaged");

  server_.clear_counts();
  test::InstallRun run = test::install_with_plan(base(), install_dir_, tree_.verified(), *plan);
  ASSERT_TRUE(run.status.ok()) << run.status.error().message();
  EXPECT_EQ(run.reports,
            (std::vector<InstallProgress>{{"download", 0, 0, 0, 0}, {"done", 0, 0, 0, 0}}));
  EXPECT_EQ(test::read_file(state() / "installed.json"), tree_.verified().manifest_bytes);
  EXPECT_FALSE(fs::exists(state() / "staging"));
  EXPECT_EQ(server_.http().request_count(), 0u);
}

TEST_P(PipelineTest, ALargeBlobOfManyFramesIsPlacedByteForByte) {
  // 20 frames of 1 MiB, each half noise and half text, so that their decoding takes different
  // times; several CPUs decode them on the frame workers, one CPU on the stream.
  std::string pack;
  for (unsigned i = 0; i < 20; ++i)
    pack += noise(512 * 1024, i) + std::string(512 * 1024, static_cast<char>('a' + i));
  const std::map<std::string, std::string> files = {{"bin/game", "#!/bin/sh\n"},
                                                    {"data/pack.pak", pack}};
  tree_.publish("1.0", files, [](publish::PublishOptions& o) {
    o.encoding = publish::BlobEncoding::Zstd;
    o.frame_bytes = 1024 * 1024;
  });
  const DecodedFrames before = decoded_frames();
  test::InstallRun run = install();
  ASSERT_TRUE(run.status.ok()) << run.status.error().message();
  const DecodedFrames after = decoded_frames();
  // Compared by digest: a difference in 20 MiB would print for minutes.
  auto digests = [](const std::map<std::string, std::string>& of) {
    std::map<std::string, std::string> d;
    for (const auto& [path, content] : of) d[path] = sha256_hex(content);
    return d;
  };
  EXPECT_EQ(digests(folder_files(install_dir_)), digests(files));
  if (processor_count() >= 2) {
    EXPECT_EQ(after.parallel - before.parallel, 20u);
  } else {
    EXPECT_EQ(after.stream - before.stream, 21u);  // the program's one frame too
  }
}

INSTANTIATE_TEST_SUITE_P(Sources, PipelineTest,
                         ::testing::Values(SourceKind::Http, SourceKind::Local),
                         [](const auto& info) {
                           return info.param == SourceKind::Http ? "Http" : "Local";
                         });

}  // namespace
}  // namespace kvx
