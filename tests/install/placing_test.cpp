// Placing against a prepared install folder: names planted at the temporaries and the staging
// names, and stale paths
// that stand where a destination's folder or file belongs.
#include <gtest/gtest.h>
#include <sys/stat.h>

#include <functional>

#include "kvx/fileio.hpp"
#include "support/release/release_harness.hpp"

namespace kvx {
namespace {

namespace fs = std::filesystem;
using test::folder_files;
using test::noise;

// Links planted at every temporary the install writes: the blob moved from staging, the copy of
// a shared blob, the hash cache and installed.json. Their targets outside stay as they were.
TEST(Placing, LinksAtTheTemporaryNamesAreReplacedNeverFollowed) {
  const std::map<std::string, std::string> files = {
      {"bin/game", "#!/bin/sh\n"},
      {"data/one.pak", noise(40000, 1)},
      {"data/twin1.pak", noise(30000, 2)},
      {"data/twin2.pak", noise(30000, 2)},
  };
  test::ReleaseTree tree;
  tree.publish("1.0", files);
  test::TempDir dir;
  const fs::path install_dir = dir / "game", outside = dir / "outside";
  const char* planted[] = {"data/.one.pak.kvx-tmp", "data/.twin1.pak.kvx-tmp",
                           "data/.twin2.pak.kvx-tmp", ".kvx/.hashcache.json.kvx-tmp",
                           ".kvx/.installed.json.kvx-tmp"};
  for (const char* name : planted) {
    const std::string victim = fs::path(name).filename().string();
    test::write_file(outside / victim, "outside");
    fs::create_directories((install_dir / name).parent_path());
    fs::create_symlink(outside / victim, install_dir / name);
  }
  fs::create_directories(install_dir / "bin");
  fs::create_symlink(outside / "never-made", install_dir / "bin/.game.kvx-tmp");

  test::InstallRun run = test::plan_and_install(tree.root().string(), install_dir, tree.verified());
  ASSERT_TRUE(run.status.ok()) << run.status.error().message();
  for (const auto& [path, content] : files) {
    EXPECT_EQ(fs::symlink_status(install_dir / path).type(), fs::file_type::regular) << path;
  }
  EXPECT_EQ(folder_files(install_dir), files);
  for (const auto& e : fs::directory_iterator(outside))
    EXPECT_EQ(test::read_file(e.path()), "outside") << e.path();
  EXPECT_EQ(std::distance(fs::directory_iterator(outside), {}), 5);
  EXPECT_EQ(test::temporaries_below(install_dir), std::vector<std::string>{});
}

using Files = std::map<std::string, std::string>;

// Publishes and installs the files of `release` for versions 1.0 and 2.0 in turn; each install
// leaves the folder as its release with no temporary.
void install_two_versions(test::ReleaseTree& tree, const fs::path& install_dir,
                          const std::function<Files(const std::string&)>& release) {
  for (const char* version : {"1.0", "2.0"}) {
    SCOPED_TRACE(version);
    tree.publish(version, release(version));
    test::InstallRun run =
        test::plan_and_install(tree.root().string(), install_dir, tree.verified());
    ASSERT_TRUE(run.status.ok()) << run.status.error().message();
    EXPECT_EQ(folder_files(install_dir), release(version));
    EXPECT_EQ(test::temporaries_below(install_dir), std::vector<std::string>{});
  }
}

// Names up to the 255-byte limit install and update; those whose plain temporary would pass it use
// the short one, and one a crash left there (a file, a link) is cleared like any other.
TEST(Placing, NamesAtTheLengthLimitInstallAndUpdate) {
  test::ReleaseTree tree;
  test::TempDir dir;
  const fs::path install_dir = dir / "game";
  const auto release = [](const std::string& version) {
    std::map<std::string, std::string> files = {{"bin/game", "#!/bin/sh\n"}};
    for (std::size_t length : {246, 247, 255})
      files["data/" + std::string(length, 'n')] = version + " " + noise(5000, length);
    return files;
  };
  const std::string long_name(247, 'n'), longest(255, 'n');
  test::write_file(dir / "outside", "outside");
  fs::create_directories(install_dir / "data");
  test::write_file(temporary_for(install_dir / "data" / long_name), "left by a crash");
  fs::create_symlink(dir / "outside", temporary_for(install_dir / "data" / longest));

  install_two_versions(tree, install_dir, release);
  EXPECT_EQ(test::read_file(dir / "outside"), "outside");
}

// The manifest path below `install_dir` whose whole path is `length` bytes and whose file name is
// `name_length` bytes, below folders of at most 200 bytes named with `fill`.
std::string path_of_length(const fs::path& install_dir, std::size_t length, std::size_t name_length,
                           char fill) {
  std::size_t folders = length - install_dir.native().size() - 1 - name_length - 1;
  std::string path;
  for (; folders > 201; folders -= 201) path += std::string(200, fill) + "/";
  return path + std::string(folders, fill) + "/" + std::string(name_length, 'f');
}

// Whole paths up to the system's limit (4,095 bytes) install and update, although the temporary
// beside such a file would pass it: names short and long, a blob shared by two of them.
TEST(Placing, PathsUpToTheSystemsLimitInstallAndUpdate) {
  test::ReleaseTree tree;
  test::TempDir dir;
  const fs::path install_dir = dir / "game";
  std::vector<std::string> paths;
  char fill = 'a';
  for (std::size_t length : {4087, 4091, 4095})
    for (std::size_t name_length : {1, 100})
      paths.push_back(path_of_length(install_dir, length, name_length, fill++));
  ASSERT_EQ((install_dir / paths.back()).native().size(), 4095u);
  const auto release = [&](const std::string& version) {
    std::map<std::string, std::string> files = {{"bin/game", "#!/bin/sh\n"}};
    for (std::size_t i = 0; i < paths.size(); ++i)
      files[paths[i]] = version + " " + noise(3000, i < 2 ? 0 : i);
    return files;
  };
  install_two_versions(tree, install_dir, release);
}

// Whatever stands at a blob's staging names (its temporary, its verified name, the names of older
// versions) is replaced or ignored, never followed: the files outside stay as they were and
// every placed file is a regular file with the release's bytes.
TEST(Placing, EntriesPlantedAtTheStagingNamesAreNeverFollowed) {
  const std::map<std::string, std::string> files = {{"bin/game", "#!/bin/sh\n"},
                                                    {"data/one.pak", noise(40000, 1)}};
  test::ReleaseTree tree;
  tree.publish("1.0", files,
               [](publish::PublishOptions& o) { o.encoding = publish::BlobEncoding::Zstd; });
  const VerifiedRelease release = tree.verified();
  const std::string sha = release.manifest.files[1].sha256;
  ASSERT_EQ(release.manifest.files[1].path, "data/one.pak");

  enum class Planted { RightBytes, HardLink, OtherBytes, Dangling, Folder, Fifo };
  const std::pair<Planted, const char*> planted[] = {
      {Planted::RightBytes, "a link to the right bytes"},
      {Planted::HardLink, "a hard link to the right bytes"},
      {Planted::OtherBytes, "a link to other bytes"},
      {Planted::Dangling, "a dangling link"},
      {Planted::Folder, "a link to a folder"},
      {Planted::Fifo, "a FIFO"},
  };
  for (const std::string& name : {"." + sha + ".kvx-tmp", sha, sha + ".part", sha + ".decoded"}) {
    for (const auto& [kind, what] : planted) {
      SCOPED_TRACE(what + std::string(" at ") + name);
      test::TempDir dir;
      const fs::path install_dir = dir / "game", outside = dir / "outside";
      const fs::path at = install_dir / ".kvx/staging" / name;
      fs::create_directories(at.parent_path());
      fs::create_directories(outside / "folder");
      test::write_file(outside / "right", files.at("data/one.pak"));
      test::write_file(outside / "other", "outside");
      test::write_file(outside / "folder/inside", "inside");
      const auto before = folder_files(outside);
      switch (kind) {
        case Planted::RightBytes:
          fs::create_symlink(outside / "right", at);
          break;
        case Planted::HardLink:
          fs::create_hard_link(outside / "right", at);
          break;
        case Planted::OtherBytes:
          fs::create_symlink(outside / "other", at);
          break;
        case Planted::Dangling:
          fs::create_symlink(outside / "never-made", at);
          break;
        case Planted::Folder:
          fs::create_directory_symlink(outside / "folder", at);
          break;
        case Planted::Fifo:
          ASSERT_EQ(::mkfifo(at.c_str(), 0644), 0);
          break;
      }

      test::InstallRun run = test::plan_and_install(tree.root().string(), install_dir, release);
      ASSERT_TRUE(run.status.ok()) << run.status.error().message();
      for (const auto& [path, content] : files) {
        EXPECT_EQ(fs::symlink_status(install_dir / path).type(), fs::file_type::regular) << path;
        EXPECT_EQ(fs::hard_link_count(install_dir / path), 1u) << path;
      }
      EXPECT_EQ(fs::hard_link_count(outside / "right"), 1u);
      EXPECT_EQ(folder_files(install_dir), files);
      EXPECT_EQ(folder_files(outside), before);
      EXPECT_FALSE(fs::exists(outside / "never-made"));
    }
  }
}

// An update that needs a folder where a stale file stands, or a file where a folder of stale
// files stands: the stale paths go (with their cache entries) just before the destination.
TEST(Placing, StalePathsInTheWayOfADestinationGoFirst) {
  struct Case {
    const char* name;
    std::map<std::string, std::string> before, after;
    std::vector<std::string> stale;
  };
  const Case cases[] = {
      {"file becomes folder",
       {{"bin/game", "g"}, {"a", "file a"}},
       {{"bin/game", "g"}, {"a/b", "now in a folder"}},
       {"a"}},
      {"folder becomes file",
       {{"bin/game", "g"}, {"a/b", "x"}, {"a/c/d", "y"}},
       {{"bin/game", "g"}, {"a", "now a file"}},
       {"a/b", "a/c/d"}},
      {"deeper folder becomes file inside a file's place",
       {{"bin/game", "g"}, {"x", "file x"}, {"y/z/w", "w"}},
       {{"bin/game", "g"}, {"x/y", "1"}, {"y/z", "2"}},
       {"x", "y/z/w"}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    test::ReleaseTree tree;
    test::TempDir dir;
    const fs::path install_dir = dir / "game";
    tree.publish("1.0", c.before);
    ASSERT_TRUE(
        test::plan_and_install(tree.root().string(), install_dir, tree.verified()).status.ok());
    tree.publish("1.1", c.after);
    test::InstallRun run =
        test::plan_and_install(tree.root().string(), install_dir, tree.verified());
    ASSERT_TRUE(run.status.ok()) << run.status.error().message();
    EXPECT_EQ(run.plan.stale, c.stale);
    EXPECT_EQ(folder_files(install_dir), c.after);
    const HashCache cache = load_hash_cache(install_dir);
    for (const std::string& path : c.stale) EXPECT_EQ(cache.entries.count(path), 0u) << path;
    for (const auto& [path, content] : c.after) EXPECT_EQ(cache.entries.count(path), 1u) << path;
    // Up to date afterwards: nothing is left for a next install.
    const ReleaseClient client{ContentSource::from_base(tree.root().string()), "", install_dir};
    auto again = verify_and_plan(client, tree.verified(), false);
    ASSERT_TRUE(again.ok());
    EXPECT_TRUE(again->up_to_date);
  }
}

// A folder that holds anything besides stale files is not the plan's to remove: the placing
// fails on it as on any folder at a destination.
TEST(Placing, AFolderWithFilesOfItsOwnStaysInTheWay) {
  test::ReleaseTree tree;
  test::TempDir dir;
  const fs::path install_dir = dir / "game";
  tree.publish("1.0", {{"bin/game", "g"}, {"a/b", "x"}});
  ASSERT_TRUE(
      test::plan_and_install(tree.root().string(), install_dir, tree.verified()).status.ok());
  test::write_file(install_dir / "a/saved-game", "the player's");
  tree.publish("1.1", {{"bin/game", "g"}, {"a", "now a file"}});
  test::InstallRun run = test::plan_and_install(tree.root().string(), install_dir, tree.verified());
  ASSERT_FALSE(run.status.ok());
  EXPECT_EQ(run.status.error().message(),
            "file error at " + (install_dir / "a").string() + ": Is a directory (os error 21)");
  EXPECT_EQ(test::read_file(install_dir / "a/saved-game"), "the player's");
  EXPECT_EQ(test::read_file(install_dir / "a/b"), "x");
}

}  // namespace
}  // namespace kvx
