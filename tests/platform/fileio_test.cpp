#include "kvx/fileio.hpp"

#include <fcntl.h>
#include <sys/resource.h>
#include <sys/stat.h>
#include <unistd.h>

#include <chrono>
#include <csignal>
#include <fstream>
#include <functional>
#include <future>
#include <iterator>
#include <string>
#include <utility>

#include <gtest/gtest.h>

#include "support/temp_dir.hpp"

namespace kvx {
namespace {

namespace fs = std::filesystem;
using test::TempDir;

// A `File` error as "<path>: <os error>".
std::string shown(const CoreError& e) {
  return e.text() + ": " + e.os_error();
}

// Everything in `dir` but `keep`: a failed write must leave no temporary behind.
std::vector<std::string> other_entries(const fs::path& dir, const std::string& keep) {
  std::vector<std::string> names;
  for (const auto& e : fs::directory_iterator(dir))
    if (e.path().filename() != keep) names.push_back(e.path().filename().string());
  return names;
}

TEST(ReadWhole, ReadsLargeFilesAndReportsMissingOnes) {
  TempDir dir;
  const std::string big(300'000, 'q');
  dir.write("big", big);
  auto read = read_whole(dir / "big");
  ASSERT_TRUE(read.ok());
  EXPECT_EQ(*read, big);
  auto missing = read_whole(dir / "none");
  ASSERT_FALSE(missing.ok());
  EXPECT_EQ(shown(missing.error()),
            (dir / "none").string() + ": No such file or directory (os error 2)");
}

// A device, a folder or a pipe at the name fails at once, nothing of it read: the bytes in a pipe
// whose writing end is held open stay there, where a read would take them and then wait.
TEST(ReadWhole, AnythingButARegularFileFailsUnread) {
  TempDir dir;
  fs::create_symlink("/dev/zero", dir / "zero");
  fs::create_directory(dir / "folder");
  const fs::path fifo = dir / "fifo";
  ASSERT_EQ(::mkfifo(fifo.c_str(), 0644), 0);
  int writer = ::open(fifo.c_str(), O_RDWR | O_NONBLOCK | O_CLOEXEC);
  ASSERT_GE(writer, 0);
  ASSERT_EQ(::write(writer, "unread", 6), 6);
  const std::pair<const char*, const char*> cases[] = {
      {"zero", "not a regular file"},
      {"folder", "Is a directory (os error 21)"},
      {"fifo", "not a regular file"},
  };
  for (const auto& [name, error] : cases) {
    SCOPED_TRACE(name);
    auto read = std::async(std::launch::async,
                           [&dir, name = name] { return read_whole(dir / name, 1 << 20); });
    if (read.wait_for(std::chrono::seconds(10)) != std::future_status::ready) {
      ADD_FAILURE() << "the read waits for the pipe";
      ::close(std::exchange(writer, -1));  // the end of the pipe ends the read
    }
    const Result<std::string> bytes = read.get();
    ASSERT_FALSE(bytes.ok()) << bytes->size() << " bytes read";
    EXPECT_EQ(shown(bytes.error()), (dir / name).string() + ": " + error);
  }
  char left[8] = {};
  EXPECT_EQ(::read(writer, left, sizeof left), 6);
  EXPECT_STREQ(left, "unread");
  ::close(writer);
}

// The bound holds for what the reads give, not only for the size at the open: /proc shows its
// files with size 0.
TEST(ReadWhole, TheBoundHoldsForBytesPastTheSizeAtTheOpen) {
  const fs::path path = "/proc/self/cmdline";
  std::ifstream in(path, std::ios::binary);
  const std::string content{std::istreambuf_iterator<char>(in), {}};
  ASSERT_EQ(fs::file_size(path), 0u);
  ASSERT_FALSE(content.empty());
  auto whole = read_whole(path, content.size());
  ASSERT_TRUE(whole.ok()) << shown(whole.error());
  EXPECT_EQ(*whole, content);
  auto over = read_whole(path, content.size() - 1);
  ASSERT_FALSE(over.ok());
  EXPECT_EQ(shown(over.error()), "/proc/self/cmdline: file larger than " +
                                     std::to_string(content.size() - 1) + " bytes");
}

TEST(WriteWhole, CreatesAndTruncates) {
  TempDir dir;
  ASSERT_TRUE(write_whole(dir / "f", "a long first content").ok());
  ASSERT_TRUE(write_whole(dir / "f", "short").ok());
  EXPECT_EQ(dir.read("f"), "short");
  auto failed = write_whole(dir / "no/such/f", "x");
  ASSERT_FALSE(failed.ok());
  EXPECT_EQ(failed.error().text(), (dir / "no/such/f").string());
}

TEST(ReplaceViaTemp, ReplacesAndLeavesNoTemporary) {
  TempDir dir;
  ASSERT_TRUE(replace_via_temp(dir / "state.json", "first").ok());
  ASSERT_TRUE(replace_via_temp(dir / "state.json", "second").ok());
  EXPECT_EQ(dir.read("state.json"), "second");
  EXPECT_TRUE(other_entries(dir.path(), "state.json").empty());
}

TEST(ReplaceViaTemp, FailedRenameKeepsTheOldEntryAndRemovesTheTemporary) {
  TempDir dir;
  fs::create_directories(dir / "state.json/inside");
  auto failed = replace_via_temp(dir / "state.json", "x");
  ASSERT_FALSE(failed.ok());
  EXPECT_EQ(failed.error().text(), (dir / "state.json").string());
  EXPECT_TRUE(fs::is_directory(dir / "state.json/inside"));
  EXPECT_TRUE(other_entries(dir.path(), "state.json").empty());
}

// Whatever has the temporary's name is replaced by a new file of the writer's own: a link planted
// there never leads the write elsewhere and never becomes the written file.
TEST(ReplaceViaTemp, ANamePlantedAtTheTemporaryIsNeverFollowed) {
  struct Case {
    const char* name;
    std::function<void(const TempDir&, const fs::path&)> plant;
  };
  const Case cases[] = {
      {"link to a file",
       [](const TempDir& d, const fs::path& t) { fs::create_symlink(d / "outside/victim", t); }},
      {"dangling link",
       [](const TempDir& d, const fs::path& t) { fs::create_symlink(d / "outside/new", t); }},
      {"link to a folder",
       [](const TempDir& d, const fs::path& t) { fs::create_directory_symlink(d / "outside", t); }},
      {"file left by a crash", [](const TempDir&, const fs::path& t) { test::write_file(t, "x"); }},
      {"empty folder", [](const TempDir&, const fs::path& t) { fs::create_directory(t); }},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    TempDir dir;
    dir.write("outside/victim", "victim");
    dir.write("state/installed.json", "old");
    const fs::path target = dir / "state/installed.json";
    ASSERT_EQ(temporary_for(target), dir / "state/.installed.json.kvx-tmp");
    c.plant(dir, temporary_for(target));

    ASSERT_TRUE(replace_via_temp(target, "new").ok());
    EXPECT_EQ(fs::symlink_status(target).type(), fs::file_type::regular);
    EXPECT_EQ(dir.read("state/installed.json"), "new");
    EXPECT_EQ(dir.read("outside/victim"), "victim");
    EXPECT_FALSE(fs::exists(dir / "outside/new"));
    EXPECT_EQ(std::distance(fs::directory_iterator(dir / "outside"), {}), 1);
    EXPECT_TRUE(other_entries(dir / "state", "installed.json").empty());
  }
}

// A name whose ".<name>.kvx-tmp" would pass the folder's 255-byte limit gets the short fixed form
// ".<128-bit FNV-1a of the name in hex>.kvx-tmp"; the hash is pinned, since a leftover is cleared
// only by a later write deriving the same name.
TEST(TemporaryFor, ShortensOnlyNamesPastTheLimit) {
  TempDir dir;
  const struct {
    std::size_t length;
    const char* temporary;  // nullptr: the plain form
  } cases[] = {
      {246, nullptr},
      {247, ".74f4ea75d3c3b65d6ee6366d4c180cd9.kvx-tmp"},
      {255, ".96f5fef587b266e0ff58a79e8947d3b9.kvx-tmp"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.length);
    const std::string name(c.length, 'n');
    const fs::path temporary = temporary_for(dir / name);
    EXPECT_EQ(temporary, dir / (c.temporary ? c.temporary : "." + name + ".kvx-tmp"));
    ASSERT_TRUE(replace_via_temp(dir / name, "content").ok());
    EXPECT_EQ(dir.read(name), "content");
    EXPECT_FALSE(fs::exists(temporary));
  }
}

// The new file keeps the old one's permission bits; a link at the target is replaced, or with
// `Follow` stays and its target (in its own folder) is written.
TEST(ReplaceViaTemp, KeepsTheModeAndReplacesOrFollowsALink) {
  TempDir dir;
  dir.write("private.json", "old");
  fs::permissions(dir / "private.json", fs::perms(0600));
  ASSERT_TRUE(replace_via_temp(dir / "private.json", "new").ok());
  EXPECT_EQ(fs::status(dir / "private.json").permissions(), fs::perms(0600));

  for (LinkAtTarget mode : {LinkAtTarget::Replace, LinkAtTarget::Follow}) {
    const bool follow = mode == LinkAtTarget::Follow;
    SCOPED_TRACE(follow ? "follow" : "replace");
    TempDir d;
    d.write("real/settings.json", "old");
    fs::permissions(d / "real/settings.json", fs::perms(0640));
    fs::create_directories(d / "config");
    fs::create_symlink("../real/settings.json", d / "config/settings.json");

    ASSERT_TRUE(replace_via_temp(d / "config/settings.json", "new", mode).ok());
    EXPECT_EQ(d.read("config/settings.json"), "new");
    EXPECT_EQ(fs::is_symlink(d / "config/settings.json"), follow);
    EXPECT_EQ(d.read("real/settings.json"), follow ? "new" : "old");
    EXPECT_EQ(fs::status(d / "real/settings.json").permissions(), fs::perms(0640));
    EXPECT_TRUE(other_entries(d / "real", "settings.json").empty());
    EXPECT_TRUE(other_entries(d / "config", "settings.json").empty());
  }
}

// A write cut short (here by the file-size limit, as a full disk would) keeps the old file whole.
TEST(ReplaceViaTemp, InterruptedWriteKeepsTheOldFileWhole) {
  TempDir dir;
  const std::string old_content = "{\"entries\":{}}";
  dir.write("hashcache.json", old_content);

  std::signal(SIGXFSZ, SIG_IGN);
  rlimit saved;
  ASSERT_EQ(::getrlimit(RLIMIT_FSIZE, &saved), 0);
  rlimit small = saved;
  small.rlim_cur = 4096;
  ASSERT_EQ(::setrlimit(RLIMIT_FSIZE, &small), 0);
  auto failed = replace_via_temp(dir / "hashcache.json", std::string(1 << 20, 'x'));
  ASSERT_EQ(::setrlimit(RLIMIT_FSIZE, &saved), 0);

  ASSERT_FALSE(failed.ok());
  EXPECT_EQ(shown(failed.error()),
            (dir / "hashcache.json").string() + ": File too large (os error 27)");
  EXPECT_EQ(dir.read("hashcache.json"), old_content);
  EXPECT_TRUE(other_entries(dir.path(), "hashcache.json").empty());
}

}  // namespace
}  // namespace kvx
