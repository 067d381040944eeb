/*
 * Tests platform helpers. `processor_count` is checked against the calling thread's affinity mask.
 * `file_metadata` is checked for size, nanosecond modification time and link following. The file
 * tests cover reading to end of file and an injected open failure, and the folder tests cover
 * XDG-based known folders. The file operations are checked for the errors they report. Failures
 * are `CoreError` values whose `text()` names the path and whose `os_error()` holds the system
 * message with its errno as "(os error N)".
 */
#include "kvx/platform.hpp"

#include <fcntl.h>
#include <sched.h>
#include <sys/stat.h>

#include <cerrno>
#include <cstdlib>
#include <functional>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

#include "kvx/fileio.hpp"
#include "support/scoped_env.hpp"
#include "support/temp_dir.hpp"

namespace kvx {
namespace {

namespace fs = std::filesystem;
using test::ScopedEnv;
using test::TempDir;

// A `File` error as "<path>: <os error>".
std::string shown(const CoreError& e) {
  // The same form as `read_whole` failures, e.g. "<dir>/dangling: No such file or directory (os
  // error 2)".
  return e.text() + ": " + e.os_error();
}

// Sets the access and modification times (the two array entries) to the same instant; flag 0
// follows links. A failing `ASSERT_EQ` in this void helper leaves only the helper, not the calling
// test.
void set_mtime(const fs::path& path, time_t sec, long nsec) {
  const timespec times[2] = {{sec, nsec}, {sec, nsec}};
  ASSERT_EQ(::utimensat(AT_FDCWD, path.c_str(), times, 0), 0);
}

TEST(ProcessorCount, FollowsTheAffinityMask) {
  // On a thread of its own: the mask set here goes with it.
  std::thread([] {
    cpu_set_t allowed;
    ASSERT_EQ(::sched_getaffinity(0, sizeof allowed, &allowed), 0);
    std::vector<int> cpus;
    for (int cpu = 0; cpu < CPU_SETSIZE; ++cpu) {
      if (CPU_ISSET(cpu, &allowed)) cpus.push_back(cpu);
    }
    // The expected count is the number of bits set in the mask just read.
    EXPECT_EQ(processor_count(), cpus.size());
    // Narrows the mask to the first one CPU, then the first two, only while fewer than all allowed
    // CPUs are kept. With one CPU the loop does not run, and with two it runs only for n = 1.
    for (std::size_t n = 1; n <= 2 && n < cpus.size(); ++n) {
      cpu_set_t fewer;
      CPU_ZERO(&fewer);
      for (std::size_t i = 0; i < n; ++i) CPU_SET(cpus[i], &fewer);
      ASSERT_EQ(::sched_setaffinity(0, sizeof fewer, &fewer), 0);
      EXPECT_EQ(processor_count(), n);
    }
  }).join();
}

TEST(FileMetadata, RegularFileHasSizeAndExactNanoseconds) {
  TempDir dir;
  const fs::path file = dir.write("a.bin", "12345");
  // 1'700'000'000 s times 10^9 plus 123'456'789 ns gives 1'700'000'000'123'456'789, which fits in
  // 64 bits before it is widened.
  set_mtime(file, 1'700'000'000, 123'456'789);
  auto meta = file_metadata(file);
  ASSERT_TRUE(meta.ok()) << shown(meta.error());
  EXPECT_EQ(meta->size, 5u);
  EXPECT_TRUE(meta->is_regular);
  EXPECT_TRUE(meta->mtime_ns == static_cast<u128>(1'700'000'000'123'456'789ull));
}

TEST(FileMetadata, TimeBefore1970IsZero) {
  TempDir dir;
  const fs::path file = dir.write("old", "x");
  // One day before 1970, with a few nanoseconds; the reported time is 0.
  set_mtime(file, -86'400, 5);
  auto meta = file_metadata(file);
  ASSERT_TRUE(meta.ok());
  EXPECT_TRUE(meta->mtime_ns == 0);
}

TEST(FileMetadata, FollowsLinks) {
  TempDir dir;
  dir.write("target", "abc");
  fs::create_directory(dir / "folder");
  fs::create_symlink(dir / "target", dir / "to-file");
  fs::create_symlink(dir / "folder", dir / "to-folder");
  fs::create_symlink(dir / "gone", dir / "dangling");

  auto to_file = file_metadata(dir / "to-file");
  ASSERT_TRUE(to_file.ok());
  EXPECT_TRUE(to_file->is_regular);
  EXPECT_EQ(to_file->size, 3u);

  auto folder = file_metadata(dir / "folder");
  ASSERT_TRUE(folder.ok());
  EXPECT_FALSE(folder->is_regular);
  auto to_folder = file_metadata(dir / "to-folder");
  ASSERT_TRUE(to_folder.ok());
  EXPECT_FALSE(to_folder->is_regular);

  // The dangling link's error names the link path, not its missing target.
  auto dangling = file_metadata(dir / "dangling");
  ASSERT_FALSE(dangling.ok());
  EXPECT_EQ(shown(dangling.error()),
            (dir / "dangling").string() + ": No such file or directory (os error 2)");
}

TEST(File, ReadsToEndOfFile) {
  TempDir dir;
  const fs::path file = dir.write("f", "hello world");
  auto in = File::open(file);
  ASSERT_TRUE(in.ok());
  std::string got;
  char buf[4];
  // Reads in 4-byte chunks: "hello world" comes back as 4, 4 and 3 bytes, then a 0 result ends the
  // loop.
  for (;;) {
    auto n = in->read(buf, sizeof buf);
    ASSERT_TRUE(n.ok());
    if (*n == 0) break;
    got.append(buf, *n);
  }
  EXPECT_EQ(got, "hello world");
}

TEST(File, FaultHookFailsTheChosenPathOnly) {
  TempDir dir;
  const fs::path bad = dir.write("bad", "x");
  const fs::path good = dir.write("good", "y");
  // The hook returns the errno to inject for a path, or 0 to open normally; `bad` is captured by
  // value.
  set_open_fault_hook([bad](const fs::path& p) { return p == bad ? EACCES : 0; });
  auto failed = File::open(bad);
  auto opened = File::open(good);
  // Cleared before any assertion, so a failed `ASSERT` cannot return with the hook still
  // installed.
  set_open_fault_hook({});
  ASSERT_FALSE(failed.ok());
  EXPECT_EQ(shown(failed.error()), bad.string() + ": Permission denied (os error 13)");
  EXPECT_TRUE(opened.ok());
  EXPECT_TRUE(File::open(bad).ok());
}

TEST(KnownFolders, XdgVariablesThenHome) {
  struct Case {
    const char* xdg;
    const char* home;
    std::optional<std::string> data, config;
  };
  // The same XDG value is given to both variables. It is used only when it is non-empty and
  // absolute; otherwise paths under HOME are used, and with neither there is no folder.
  const Case cases[] = {
      {"/xdg", "/home/u", "/xdg", "/xdg"},
      {nullptr, "/home/u", "/home/u/.local/share", "/home/u/.config"},
      {"", "/home/u", "/home/u/.local/share", "/home/u/.config"},
      {"relative/dir", "/home/u", "/home/u/.local/share", "/home/u/.config"},
      {nullptr, nullptr, std::nullopt, std::nullopt},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(std::string(c.xdg ? c.xdg : "(unset)") + " " + (c.home ? c.home : "(unset)"));
    ScopedEnv data("XDG_DATA_HOME", c.xdg), config("XDG_CONFIG_HOME", c.xdg), home("HOME", c.home);
    auto path_text = [](std::optional<fs::path> p) -> std::optional<std::string> {
      if (!p) return std::nullopt;
      return p->string();
    };
    EXPECT_EQ(path_text(local_data_dir()), c.data);
    EXPECT_EQ(path_text(config_dir()), c.config);
  }
}

TEST(FileOperations, CreateDirsAnswersWithTheSystemsOwnError) {
  TempDir dir;
  dir.write("file", "x");
  dir.write("elsewhere/keep", "k");
  fs::create_directory_symlink(dir / "elsewhere", dir / "link");
  struct Case {
    const char* path;
    const char* os_error;  // nullptr: created
  };
  // Existing folders and paths through a folder link succeed. A file at the name gives EEXIST, and
  // a path beneath a file gives ENOTDIR at any depth.
  const Case cases[] = {
      {"a/b/c", nullptr},
      {"a/b/c", nullptr},     // already there
      {"link/sub", nullptr},  // through a link to a folder
      {"link", nullptr},      // the link itself names a folder
      {"file", "File exists (os error 17)"},
      {"file/sub", "Not a directory (os error 20)"},
      {"file/sub/deeper", "Not a directory (os error 20)"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.path);
    Status made = create_dirs(dir / c.path);
    if (!c.os_error) {
      EXPECT_TRUE(made.ok()) << made.error().os_error();
      EXPECT_TRUE(fs::is_directory(dir / c.path));
      continue;
    }
    ASSERT_FALSE(made.ok());
    // The error text is the whole path asked for, even where an earlier component failed.
    EXPECT_EQ(made.error().text(), (dir / c.path).string());
    EXPECT_EQ(made.error().os_error(), c.os_error);
  }
  // The folder made through `link/sub` exists in the link's target.
  EXPECT_TRUE(fs::is_directory(dir / "elsewhere/sub"));
}

TEST(FileOperations, RenameCopyAndRemoveReplaceAndReportTheDestination) {
  TempDir dir;
  dir.write("src", "new");
  dir.write("dst", "old content");
  ASSERT_TRUE(copy_replacing(dir / "src", dir / "dst").ok());
  EXPECT_EQ(dir.read("dst"), "new");
  EXPECT_EQ(dir.read("src"), "new");

  dir.write("dst", "old");
  ASSERT_TRUE(rename_replacing(dir / "src", dir / "dst").ok());
  EXPECT_EQ(dir.read("dst"), "new");
  EXPECT_FALSE(fs::exists(dir / "src"));

  // A link at the destination is replaced, never written through.
  dir.write("outside", "untouched");
  fs::create_symlink(dir / "outside", dir / "linked");
  dir.write("src", "new");
  ASSERT_TRUE(copy_replacing(dir / "src", dir / "linked").ok());
  EXPECT_FALSE(fs::is_symlink(dir / "linked"));
  EXPECT_EQ(dir.read("linked"), "new");
  EXPECT_EQ(dir.read("outside"), "untouched");
  ASSERT_TRUE(remove_file(dir / "src").ok());

  // When the source is missing, the error text names the destination, not the source.
  auto copy_missing = copy_replacing(dir / "src", dir / "copy");
  ASSERT_FALSE(copy_missing.ok());
  EXPECT_EQ(copy_missing.error().text(), (dir / "copy").string());
  auto rename_missing = rename_replacing(dir / "src", dir / "renamed");
  ASSERT_FALSE(rename_missing.ok());
  EXPECT_EQ(rename_missing.error().text(), (dir / "renamed").string());

  ASSERT_TRUE(remove_file(dir / "dst").ok());
  EXPECT_FALSE(fs::exists(dir / "dst"));
  // Removing a file that is gone fails, while `remove_tree` on a missing tree, below, succeeds.
  EXPECT_FALSE(remove_file(dir / "dst").ok());

  dir.write("tree/a/b", "x");
  EXPECT_TRUE(remove_tree(dir / "tree").ok());
  EXPECT_FALSE(fs::exists(dir / "tree"));
  EXPECT_TRUE(remove_tree(dir / "tree").ok());
}

// Keeps only the error of a `Result<T>`, so calls that return values can sit in the same table as
// `Status` calls.
template <class T>
Status status_of(Result<T> result) {
  if (!result) return std::move(result).error();
  return {};
}

// A path holding NUL names no file: every call refuses it, and none acts on the part before the
// NUL, which is all the system would see of it.
TEST(FileOperations, RefuseAPathHoldingNul) {
  TempDir dir;
  fs::create_directory(dir / "before");  // an empty folder of the player's
  dir.write("file", "kept");
  dir.write("program", "#!/bin/sh\n");
  fs::permissions(dir / "program", fs::perms::owner_all);
  // The length argument keeps the embedded NUL; a plain C string would end at it.
  const fs::path folder = dir / std::string("before\0after", 12);
  const fs::path file = dir / std::string("file\0after", 10);
  // Each call has NUL in at least one path. `rename_onto` and `start_in_folder` pass a clean path
  // in one argument, so only the other argument carries the NUL.
  const std::pair<const char*, std::function<Status()>> calls[] = {
      {"create_dirs", [&] { return create_dirs(folder / "sub"); }},
      {"remove_empty_folder", [&] { return remove_empty_folder(folder); }},
      {"remove_tree", [&] { return remove_tree(folder); }},
      {"clear_name", [&] { return clear_name(folder); }},
      {"write_whole", [&] { return write_whole(folder, "x"); }},
      {"replace_via_temp", [&] { return replace_via_temp(folder, "x"); }},
      {"replace_via_temp_link", [&] { return replace_via_temp(file, "x", LinkAtTarget::Follow); }},
      {"replace_as_file_permits", [&] { return replace_as_file_permits(file, "x"); }},
      {"create_temporary", [&] { return status_of(create_temporary(folder)); }},
      {"read_whole", [&] { return status_of(read_whole(file)); }},
      {"open", [&] { return status_of(File::open(file)); }},
      {"open_folder", [&] { return status_of(Folder::open(folder)); }},
      {"file_metadata", [&] { return status_of(file_metadata(file)); }},
      {"link_metadata", [&] { return status_of(link_metadata(file)); }},
      {"open_in_place", [&] { return status_of(File::open_for_writing_in_place(file)); }},
      {"make_executable", [&] { return make_executable(file); }},
      {"remove_file", [&] { return remove_file(file); }},
      {"rename_from", [&] { return rename_replacing(file, dir / "renamed"); }},
      {"rename_onto", [&] { return rename_replacing(dir / "file", folder); }},
      {"move_or_copy", [&] { return status_of(move_or_copy(file, dir / "moved")); }},
      {"copy_replacing", [&] { return copy_replacing(file, dir / "copy"); }},
      {"start_program", [&] { return start_detached_process(file, dir.path()); }},
      {"start_in_folder", [&] { return start_detached_process(dir / "program", folder); }},
  };
  for (const auto& [name, call] : calls) {
    SCOPED_TRACE(name);
    Status refused = call();
    ASSERT_FALSE(refused.ok());
    EXPECT_EQ(refused.error().os_error(), "Invalid argument (os error 22)");
  }
  EXPECT_TRUE(fs::is_directory(dir / "before"));
  EXPECT_TRUE(fs::is_empty(dir / "before"));
  EXPECT_EQ(dir.read("file"), "kept");
  // Three entries (before, file, program): none of the calls created "before/sub", "renamed",
  // "moved", "copy" or any other name.
  EXPECT_EQ(std::distance(fs::directory_iterator(dir.path()), {}), 3);
  // Lookup relative to an opened folder refuses the NUL name as well.
  EXPECT_FALSE(Folder::open(dir.path())->metadata(std::string("file\0x", 6)));
}

}  // namespace
}  // namespace kvx
