// Installs on a small disk of its own (a tmpfs): a disk that fills, the disk a fresh install
// needs, and a folder linked to another disk.
#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdio>
#include <thread>

#include "support/release/release_harness.hpp"
#include "tmpfs_mount.hpp"

namespace kvx {
namespace {

namespace fs = std::filesystem;
using test::folder_files;
using test::noise;

constexpr std::uint64_t kMiB = 1 << 20;

void zstd_frames(publish::PublishOptions& o) {
  o.encoding = publish::BlobEncoding::Zstd;
  o.frame_bytes = 65536;
}

TEST(DiskTest, AFullDiskFailsWithTheSystemsTextAndKeepsTheInstalledRelease) {
  test::TmpfsMount disk(4 * kMiB);
  if (!disk.mounted()) GTEST_SKIP() << disk.skip_reason();
  const fs::path install_dir = disk.path() / "game";
  test::ReleaseTree tree;
  const std::map<std::string, std::string> old_files = {{"bin/game", "#!/bin/sh\n"},
                                                        {"data/a.pak", "old a"}};
  tree.publish("1.0", old_files, zstd_frames);
  ASSERT_TRUE(
      test::plan_and_install(tree.root().string(), install_dir, tree.verified()).status.ok());

  // One blob for two files: it is staged small-compressed, and its first copy cannot fit.
  const std::string big(2 * kMiB + kMiB / 2, 'z');
  const std::map<std::string, std::string> new_files = {
      {"bin/game", "#!/bin/sh\n"}, {"data/a.pak", big}, {"data/b.pak", big}};
  tree.publish("1.1", new_files, zstd_frames);
  test::InstallRun run = test::plan_and_install(tree.root().string(), install_dir, tree.verified());
  ASSERT_FALSE(run.status.ok());
  EXPECT_EQ(run.status.error().message(), "file error at " +
                                              (install_dir / "data/.a.pak.kvx-tmp").string() +
                                              ": No space left on device (os error 28)");
  auto files = folder_files(install_dir);
  files.erase("data/.a.pak.kvx-tmp");  // a failed copy may leave its temporary
  EXPECT_EQ(files, old_files);
  EXPECT_EQ(parse_manifest(test::read_file(install_dir / ".kvx/installed.json"))->version, "1.0");

  // With room again the same folder installs, and the next write took the temporary's name.
  ASSERT_TRUE(disk.resize(16 * kMiB));
  run = test::plan_and_install(tree.root().string(), install_dir, tree.verified());
  ASSERT_TRUE(run.status.ok()) << run.status.error().message();
  EXPECT_EQ(folder_files(install_dir), new_files);
  EXPECT_EQ(test::temporaries_below(install_dir), std::vector<std::string>{});
}

// A disk that fills while a blob is decoded into staging: a `File` error of the blob's
// temporary, never taken for bad data; the temporary goes.
TEST(DiskTest, AFullDiskWhileDecodingIsAFileErrorOfTheStagingTemporary) {
  const std::map<std::string, std::string> files = {{"bin/game", "#!/bin/sh\n"},
                                                    {"data/big.pak", noise(6 * kMiB, 5)}};
  for (const std::uint64_t frame_bytes : {std::uint64_t{0}, kMiB}) {
    test::ReleaseTree tree;
    tree.publish("1.0", files, [&](publish::PublishOptions& o) {
      o.encoding = publish::BlobEncoding::Zstd;
      o.frame_bytes = frame_bytes;
    });
    const VerifiedRelease release = tree.verified();
    const FileEntry& big = release.manifest.files[1];
    ASSERT_EQ(big.path, "data/big.pak");
    for (const std::uint64_t disk_size : {2 * kMiB, 5 * kMiB}) {
      SCOPED_TRACE("frames of " + std::to_string(frame_bytes) + " bytes, disk of " +
                   std::to_string(disk_size));
      test::TmpfsMount disk(disk_size);
      if (!disk.mounted()) GTEST_SKIP() << disk.skip_reason();
      const fs::path install_dir = disk.path() / "game";
      const fs::path staging = install_dir / ".kvx/staging";
      test::InstallRun run = test::plan_and_install(tree.root().string(), install_dir, release);
      ASSERT_FALSE(run.status.ok());
      EXPECT_EQ(run.status.error().message(),
                "file error at " + (staging / ("." + big.sha256 + ".kvx-tmp")).string() +
                    ": No space left on device (os error 28)");
      EXPECT_EQ(test::temporaries_below(install_dir), std::vector<std::string>{});
    }
  }
}

// Every file but the earlier uses of a shared blob takes its staged blob itself: a fresh install
// needs the release's size plus the compressed blobs in flight, not a second copy of the game.
TEST(DiskTest, AFreshInstallNeedsTheReleaseSizePlusTheBlobsInFlight) {
  std::map<std::string, std::string> files;
  for (unsigned i = 0; i < 20; ++i)
    files["data/part" + std::to_string(i) + ".pak"] = noise(150000 + i * 1000, i);
  files["data/copy-of-part0.pak"] = files["data/part0.pak"];
  test::ReleaseTree tree;
  tree.publish("1.0", files, zstd_frames);
  const VerifiedRelease release = tree.verified();

  std::uint64_t release_size = 0;
  std::vector<std::uint64_t> stored;
  for (const FileEntry& e : release.manifest.files) {
    release_size += e.size;
    if (e.path != "data/copy-of-part0.pak") stored.push_back(e.stored_size);
  }
  std::sort(stored.rbegin(), stored.rend());
  std::uint64_t in_flight = 0;
  for (std::size_t i = 0; i < kMaxConcurrentFetches; ++i) in_flight += stored[i];
  // A tmpfs counts whole pages: one partial page per file, staged file and temporary.
  const std::uint64_t pages = 4096 * (2 * files.size() + 2 * kMaxConcurrentFetches + 8);
  const std::uint64_t limit = release_size + in_flight + pages;

  test::TmpfsMount disk(limit);
  if (!disk.mounted()) GTEST_SKIP() << disk.skip_reason();
  const fs::path install_dir = disk.path() / "game";
  std::atomic<bool> done{false};
  std::uint64_t peak = 0;
  std::thread sampler([&] {
    while (!done) {
      peak = std::max(peak, disk.used());
      std::this_thread::sleep_for(std::chrono::microseconds(200));
    }
  });
  test::InstallRun run = test::plan_and_install(tree.root().string(), install_dir, release);
  done = true;
  sampler.join();
  ASSERT_TRUE(run.status.ok()) << run.status.error().message();
  EXPECT_EQ(folder_files(install_dir), files);
  std::printf("release %llu bytes, limit %llu, peak sampled %llu\n",
              static_cast<unsigned long long>(release_size), static_cast<unsigned long long>(limit),
              static_cast<unsigned long long>(peak));
}

// A folder of the install folder linked to another disk: the staged blob cannot be renamed
// there, so it is copied; the link stays.
TEST(DiskTest, AFolderLinkedToAnotherDiskIsPlacedByCopy) {
  test::TmpfsMount disk(8 * kMiB);
  if (!disk.mounted()) GTEST_SKIP() << disk.skip_reason();
  test::TempDir dir;
  const fs::path install_dir = dir / "game";
  fs::create_directories(install_dir);
  fs::create_directories(disk.path() / "data");
  fs::create_directory_symlink(disk.path() / "data", install_dir / "data");
  const std::map<std::string, std::string> files = {{"bin/game", "#!/bin/sh\n"},
                                                    {"data/level.pak", noise(300000, 4)}};
  test::ReleaseTree tree;
  tree.publish("1.0", files, zstd_frames);

  test::InstallRun run = test::plan_and_install(tree.root().string(), install_dir, tree.verified());
  ASSERT_TRUE(run.status.ok()) << run.status.error().message();
  EXPECT_TRUE(fs::is_symlink(install_dir / "data"));
  EXPECT_EQ(test::read_file(disk.path() / "data/level.pak"), files.at("data/level.pak"));
  EXPECT_EQ(test::temporaries_below(disk.path()), std::vector<std::string>{});
  EXPECT_FALSE(fs::exists(install_dir / ".kvx/staging"));
}

}  // namespace
}  // namespace kvx
