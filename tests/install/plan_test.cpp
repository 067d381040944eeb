/*
 * Tests verify_and_plan, which compares a release manifest with an install folder. It decides
 * which entries are needed, which distinct downloads they come to, which installed paths are stale
 * and whether the folder is up to date, and it keeps .kvx/hashcache.json along the way. PlanTest
 * lays out files under a temporary folder, may write an installed manifest, and then plans against
 * a hand-built VerifiedRelease. Open failures are injected through set_open_fault_hook, and
 * TearDown clears that hook after every test. The last test checks hash_worker_count against a
 * table.
 */
#include <fcntl.h>
#include <sys/stat.h>

#include <cerrno>
#include <optional>
#include <set>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "install/file_hashing.hpp"
#include "kvx/plan.hpp"
#include "kvx/state_folder.hpp"
#include "support/release/release_files.hpp"
#include "support/temp_dir.hpp"
#include "tmpfs_mount.hpp"

namespace kvx {
namespace {

namespace fs = std::filesystem;
using test::entry_for;
using test::manifest_of;

// Keeps the entries' order, so the plan's lists are compared in the order the plan produced them.
std::vector<std::string> paths_of(const std::vector<FileEntry>& entries) {
  std::vector<std::string> paths;
  for (const FileEntry& e : entries) paths.push_back(e.path);
  return paths;
}

// Sets both the access and modification times to the same second and nanosecond, following links
// (flags 0). The cache keys on size and modification time, so tests pin the time to control
// whether a cache entry still vouches for a file.
void set_mtime(const fs::path& path, time_t sec, long nsec) {
  const timespec times[2] = {{sec, nsec}, {sec, nsec}};
  ASSERT_EQ(::utimensat(AT_FDCWD, path.c_str(), times, 0), 0);
}

class PlanTest : public ::testing::Test {
 protected:
  fs::path install() const { return tmp_ / "game"; }

  fs::path put(const std::string& path, std::string_view content) {
    const fs::path full = install() / path;
    test::write_file(full, content);
    return full;
  }

  void install_manifest(const Manifest& m) {
    test::write_file(install() / ".kvx/installed.json", test::manifest_json(m));
  }

  // Only the manifest and, optionally, the bytes it is said to come from are filled in. The bytes
  // let tests compare against the text of installed.json.
  Result<Plan> plan(const Manifest& release, bool fresh = false, std::string bytes = "") {
    ReleaseClient client{ContentSource::from_base(""), "", install()};
    VerifiedRelease verified;
    verified.manifest = release;
    verified.manifest_bytes = std::move(bytes);
    return verify_and_plan(client, verified, fresh);
  }

  // On failure it records the error and returns an empty Plan, so the test goes on and later
  // expectations fail instead of dereferencing a failed result.
  Plan plan_ok(const Manifest& release, bool fresh = false) {
    auto p = plan(release, fresh);
    EXPECT_TRUE(p.ok()) << p.error().message();
    return p.ok() ? std::move(*p) : Plan{};
  }

  // The hook is set through a free function, not a fixture member, so it is reset here to keep one
  // test's injected faults out of the next.
  void TearDown() override { set_open_fault_hook({}); }

  test::TempDir tmp_;
};

// An empty release still writes an empty cache. Being up to date takes an installed.json equal to
// the release: one naming 0.9 is not enough, even with no files on either side.
TEST_F(PlanTest, EmptyManifestSavesAnEmptyCacheAndNeedsTheInstalledVersion) {
  const Manifest release = manifest_of("1.0", {});
  Plan p = plan_ok(release);
  EXPECT_EQ(p.version, "1.0");
  EXPECT_TRUE(p.needed.empty() && p.downloads.empty() && p.stale.empty());
  EXPECT_EQ(p.download_bytes, 0u);
  EXPECT_FALSE(p.up_to_date);
  EXPECT_EQ(test::read_file(install() / ".kvx/hashcache.json"), R"({"entries":{}})");

  install_manifest(manifest_of("0.9", {}));
  EXPECT_FALSE(plan_ok(release).up_to_date);
  install_manifest(release);
  EXPECT_TRUE(plan_ok(release).up_to_date);
}

// Neither the folder nor .kvx exists beforehand, yet the empty cache is saved, so the plan creates
// them. download_bytes 4 is the two 2-byte entries.
TEST_F(PlanTest, MissingFolderNeedsEverythingAndIsCreated) {
  Plan p = plan_ok(manifest_of("1.0", {entry_for("a", "aa"), entry_for("d/b", "bb")}));
  EXPECT_EQ(paths_of(p.needed), (std::vector<std::string>{"a", "d/b"}));
  EXPECT_EQ(p.download_bytes, 4u);
  EXPECT_EQ(test::read_file(install() / ".kvx/hashcache.json"), R"({"entries":{}})");
}

// The metadata pass flags "missing" (absent) and "short" (1 byte against 4) in manifest order.
// Only then does hashing flag "changed", which has the right size of 4 but other bytes.
TEST_F(PlanTest, NeededListsMetadataMissesFirstThenDigestMisses) {
  put("changed", "XXXX");
  put("short", "s");
  put("same", "same");
  const Manifest release =
      manifest_of("1.0", {entry_for("changed", "real"), entry_for("missing", "m"),
                          entry_for("short", "long"), entry_for("same", "same")});
  Plan p = plan_ok(release);
  EXPECT_EQ(paths_of(p.needed), (std::vector<std::string>{"missing", "short", "changed"}));
  EXPECT_EQ(paths_of(p.downloads), paths_of(p.needed));

  // Only the hashed files enter the cache, with the digest found on disk.
  const HashCache cache = load_hash_cache(install());
  // "short" was rejected on size and "missing" has no file, so only the two same-sized files were
  // hashed and cached.
  EXPECT_EQ(cache.entries.size(), 2u);
  EXPECT_EQ(cache.entries.at("changed").sha256, sha256_hex("XXXX"));
  EXPECT_EQ(cache.entries.at("same").sha256, sha256_hex("same"));
  auto meta = file_metadata(install() / "same");
  ASSERT_TRUE(meta.ok());
  EXPECT_TRUE(cache.entries.at("same").mtime_ns == meta->mtime_ns);
}

// "original" and "tampered" are both 8 bytes. With the time reset to the same nanosecond, the
// cached digest still vouches for the file and a normal plan does not read it.
TEST_F(PlanTest, CacheIsTrustedUnlessFresh) {
  const fs::path file = put("data.pak", "original");
  set_mtime(file, 1'600'000'000, 42);
  const Manifest release = manifest_of("1.0", {entry_for("data.pak", "original")});
  EXPECT_TRUE(plan_ok(release).needed.empty());

  // Same size and time, other content: only a fresh plan sees it.
  test::write_file(file, "tampered");
  set_mtime(file, 1'600'000'000, 42);
  HashCache before = load_hash_cache(install());
  // A foreign entry (size 1, mtime 1, digest "z") for a path the manifest does not list, used to
  // show which plans keep such entries.
  before.entries["not/in/manifest"] = {1, 1, "z"};
  ASSERT_TRUE(save_hash_cache(install(), before).ok());

  EXPECT_TRUE(plan_ok(release).needed.empty());
  EXPECT_EQ(load_hash_cache(install()).entries.size(), 2u);  // foreign entries are kept

  EXPECT_EQ(paths_of(plan_ok(release, /*fresh=*/true).needed),
            (std::vector<std::string>{"data.pak"}));
  const HashCache after = load_hash_cache(install());
  // A fresh plan rebuilds the cache from this run's hashes, so the foreign entry is gone and
  // data.pak carries the digest of "tampered".
  ASSERT_EQ(after.entries.size(), 1u);  // fresh: exactly the files hashed now
  EXPECT_EQ(after.entries.at("data.pak").sha256, sha256_hex("tampered"));
}

// The time is stored in nanoseconds: 1,600,000,000 s × 10^9 + 43 = 1,600,000,000,000,000,043. One
// nanosecond off from the cached 42 is enough to distrust the entry.
TEST_F(PlanTest, CacheEntryOfAnotherTimeIsNotTrusted) {
  const fs::path file = put("data.pak", "original");
  set_mtime(file, 1'600'000'000, 42);
  const Manifest release = manifest_of("1.0", {entry_for("data.pak", "original")});
  EXPECT_TRUE(plan_ok(release).needed.empty());

  // Same size, other content, one nanosecond later: the file is hashed again.
  test::write_file(file, "tampered");
  set_mtime(file, 1'600'000'000, 43);
  EXPECT_EQ(paths_of(plan_ok(release).needed), (std::vector<std::string>{"data.pak"}));
  const CacheEntry cached = load_hash_cache(install()).entries.at("data.pak");
  EXPECT_EQ(cached.sha256, sha256_hex("tampered"));
  EXPECT_TRUE(cached.mtime_ns == 1'600'000'000'000'000'043ULL);
}

// The cached entry matches size and time but names another digest. The fault hook would fail any
// open of f with EIO, and that fails a plan (see the unreadable-file test), so the plan succeeding
// shows f was judged from the cache alone.
TEST_F(PlanTest, CachedOtherDigestMakesTheEntryNeededWithoutReading) {
  const fs::path file = put("f", "content");
  auto meta = file_metadata(file);
  ASSERT_TRUE(meta.ok());
  HashCache cache;
  cache.entries["f"] = {meta->size, meta->mtime_ns, "another digest"};
  ASSERT_TRUE(save_hash_cache(install(), cache).ok());
  set_open_fault_hook([file](const fs::path& p) { return p == file ? EIO : 0; });

  Plan p = plan_ok(manifest_of("1.0", {entry_for("f", "content")}));
  EXPECT_EQ(paths_of(p.needed), (std::vector<std::string>{"f"}));
  EXPECT_EQ(load_hash_cache(install()).entries.at("f").sha256, "another digest");
}

// Both "shared" entries have one digest, so only the first in manifest order is downloaded.
// download_bytes sums the stored sizes of the downloads: 5 for "one" plus 1 for "other" is 6, and
// the 3 of "two" is not counted.
TEST_F(PlanTest, SharedDigestsGiveOneDownload) {
  FileEntry first = entry_for("one", "shared");
  FileEntry second = entry_for("two", "shared");
  second.enc = "zstd";
  second.stored_size = 3;
  first.stored_size = 5;
  Plan p = plan_ok(manifest_of("1.0", {first, entry_for("other", "x"), second}));
  EXPECT_EQ(paths_of(p.needed), (std::vector<std::string>{"one", "other", "two"}));
  EXPECT_EQ(paths_of(p.downloads), (std::vector<std::string>{"one", "other"}));
  EXPECT_EQ(p.download_bytes, 6u);
}

// A folder, a link to a folder and a dangling link at a file's path are needed. A link to a file
// is followed and hashed under the link's own path. A modification time 1,000 s before 1970 is
// cached as 0.
TEST_F(PlanTest, FoldersAndLinksToFoldersAreNeededLinksToFilesAreHashed) {
  fs::create_directories(install() / "dir");
  fs::create_directories(tmp_ / "elsewhere");
  test::write_file(tmp_ / "real", "real");
  fs::create_symlink(tmp_ / "elsewhere", install() / "dirlink");
  fs::create_symlink(tmp_ / "real", install() / "filelink");
  fs::create_symlink(tmp_ / "nothing", install() / "dangling");
  const fs::path old = put("old", "old!");
  set_mtime(old, -1'000, 0);

  Plan p = plan_ok(manifest_of(
      "1.0", {entry_for("dir", "d"), entry_for("dirlink", "d"), entry_for("filelink", "real"),
              entry_for("dangling", "d"), entry_for("old", "old!")}));
  EXPECT_EQ(paths_of(p.needed), (std::vector<std::string>{"dir", "dirlink", "dangling"}));
  const HashCache cache = load_hash_cache(install());
  EXPECT_EQ(cache.entries.at("filelink").sha256, sha256_hex("real"));
  EXPECT_TRUE(cache.entries.at("old").mtime_ns == 0);  // written before 1970
}

// installed.json lists paths the release drops. gone.txt no longer exists and was-a-file is now a
// folder, so neither counts as stale. Whether the renamed ones are stale depends on whether the
// file system matches names regardless of letter case, probed on .kvx.
TEST_F(PlanTest, StaleFilesFollowTheFileSystemsLetterCaseAndSkipGoneFilesAndFolders) {
  put("Data/Old.txt", "o");
  put("data/KEEP.txt", "k");
  put("\xC3\x89t\xC3\xA9.txt", "e");  // "Été.txt"
  fs::create_directories(install() / "was-a-file");
  install_manifest(
      manifest_of("1.0", {entry_for("Data/Old.txt", "o"), entry_for("data/KEEP.txt", "k"),
                          entry_for("\xC3\x89t\xC3\xA9.txt", "e"), entry_for("gone.txt", "g"),
                          entry_for("was-a-file", "w")}));

  const Manifest release = manifest_of(
      "1.0", {entry_for("Data/keep.txt", "k"), entry_for("\xC3\xA9t\xC3\xA9.TXT", "e")});
  Plan p = plan_ok(release);
  // Where names ignore letter case the renamed files are the new ones; elsewhere they are not.
  const std::vector<std::string> stale =
      names_ignore_case(install() / ".kvx")
          ? std::vector<std::string>{"Data/Old.txt"}
          : std::vector<std::string>{"Data/Old.txt", "data/KEEP.txt", "\xC3\x89t\xC3\xA9.txt"};
  EXPECT_EQ(p.stale, stale);
  EXPECT_FALSE(p.up_to_date);  // same version, stale files
}

// Every file already matches, but with no installed.json the folder is still not up to date.
TEST_F(PlanTest, UpToDateOnlyWithTheInstalledManifest) {
  put("a", "a");
  const Manifest release = manifest_of("2.0", {entry_for("a", "a")});
  Plan p = plan_ok(release);
  EXPECT_TRUE(p.needed.empty() && p.stale.empty());
  EXPECT_FALSE(p.up_to_date);
  install_manifest(release);
  EXPECT_TRUE(plan_ok(release).up_to_date);
}

// installed.json is compared as a manifest, not byte for byte: a trailing newline still counts as
// the release. Cut-short or extended bytes count as not up to date and yield no stale paths. A
// real older release yields its dropped file b as stale.
TEST_F(PlanTest, InstalledManifestOfTheReleaseBytesOrAnother) {
  put("a", "a");
  put("b", "b");
  const Manifest release = manifest_of("2.0", {entry_for("a", "a")});
  const std::string bytes = test::manifest_json(release);
  const std::string older =
      test::manifest_json(manifest_of("1.0", {entry_for("a", "a"), entry_for("b", "b")}));
  struct Case {
    const char* name;
    std::string installed;
    bool up_to_date;
    std::vector<std::string> stale;
  } cases[] = {
      {"the release's bytes", bytes, true, {}},
      {"the same manifest, other bytes", bytes + "\n", true, {}},
      {"the bytes cut short", bytes.substr(0, bytes.size() - 1), false, {}},
      {"the bytes and more", bytes + "x", false, {}},
      {"an older release", older, false, {"b"}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    test::write_file(install() / ".kvx/installed.json", c.installed);
    auto p = plan(release, false, bytes);
    ASSERT_TRUE(p.ok()) << p.error().message();
    EXPECT_EQ(p->up_to_date, c.up_to_date);
    EXPECT_EQ(p->stale, c.stale);
  }
}

// The installed manifest has the same version and every release file matches, yet the leftover
// "old" keeps the folder from being up to date.
TEST_F(PlanTest, NotUpToDateWhileAStaleFileRemains) {
  put("a", "a");
  put("old", "o");
  const Manifest release = manifest_of("2.0", {entry_for("a", "a")});
  install_manifest(manifest_of("2.0", {entry_for("a", "a"), entry_for("old", "o")}));
  Plan p = plan_ok(release);
  EXPECT_TRUE(p.needed.empty());
  EXPECT_EQ(p.stale, std::vector<std::string>{"old"});
  EXPECT_FALSE(p.up_to_date);
}

// f30 (moved to index 3) fails with EACCES, and f7 and f3 (now at index 30) fail with EIO. f30
// comes first in manifest order, so its error is the one reported, whichever failure the hashing
// meets first. The cache file is left byte for byte as it was.
TEST_F(PlanTest, FirstUnreadableFileInManifestOrderFailsThePlan) {
  std::vector<FileEntry> files;
  for (int i = 0; i < 40; ++i) {
    const std::string name = "f" + std::to_string(i);
    put(name, name);
    files.push_back(entry_for(name, name));
  }
  const std::string cache_before = R"({"entries":{}})";
  test::write_file(install() / ".kvx/hashcache.json", cache_before);
  const fs::path first = install() / "f7", second = install() / "f3";
  const fs::path later = install() / "f30";
  set_open_fault_hook([&](const fs::path& p) {
    if (p == later) return EACCES;
    return p == first || p == second ? EIO : 0;
  });
  std::swap(files[3], files[30]);  // manifest order: ..., f7, ..., f30 (at 3), f3 (at 30)
  auto failed = plan(manifest_of("1.0", files));
  ASSERT_FALSE(failed.ok());
  EXPECT_EQ(failed.error().message(),
            "file error at " + later.string() + ": Permission denied (os error 13)");
  EXPECT_EQ(test::read_file(install() / ".kvx/hashcache.json"), cache_before);
}

// Contents grow by 997 bytes per file. Every i divisible by 5 gets one extra byte, so i = 0, 5, …,
// 60 gives 13 size misses. fresh forces the other 51 to be hashed, and all 51 enter the cache.
TEST_F(PlanTest, ManyFilesHashInParallelToTheSameResult) {
  std::vector<FileEntry> files;
  for (int i = 0; i < 64; ++i) {
    const std::string name = "dir" + std::to_string(i % 4) + "/file" + std::to_string(i);
    const std::string content(1000 + i * 997, static_cast<char>('a' + i % 26));
    put(name, i % 5 == 0 ? content + "!" : content);  // every fifth one has the wrong size
    files.push_back(entry_for(name, content));
  }
  Plan p = plan_ok(manifest_of("1.0", files), /*fresh=*/true);
  std::vector<std::string> expected;
  for (int i = 0; i < 64; i += 5) expected.push_back(files[i].path);
  EXPECT_EQ(paths_of(p.needed), expected);
  EXPECT_EQ(load_hash_cache(install()).entries.size(), 64u - expected.size());
}

// More files than one metadata chunk: the first pass still decides in manifest order.
TEST_F(PlanTest, LargeManifestKeepsManifestOrder) {
  std::vector<FileEntry> files;
  std::vector<std::string> expected;
  for (int i = 0; i < 3000; ++i) {
    const std::string name = "p" + std::to_string(i % 7) + "/f" + std::to_string(i);
    files.push_back(entry_for(name, name));
    if (i % 13 == 0) {
      expected.push_back(name);  // missing
    } else {
      put(name, i % 17 == 0 ? name + "+" : name);
      if (i % 17 == 0) expected.push_back(name);  // wrong size
    }
  }
  Plan p = plan_ok(manifest_of("1.0", files));
  EXPECT_EQ(paths_of(p.needed), expected);
}

// Each case starts from the given cache file (or none) and checks the file's bytes afterwards. An
// unchanged cache keeps its own spacing. A changed, dropped, damaged or absent one is written anew
// in the compact form.
TEST_F(PlanTest, CacheIsWrittenOnlyWhenItChanges) {
  const fs::path file = put("a", "a");
  set_mtime(file, 1'600'000'000, 42);
  const fs::path cache_file = install() / ".kvx/hashcache.json";
  const std::string vouching = R"({"entries":{"a":{"size":1,"mtime_ns":1600000000000000042,)" +
                               std::string(R"("sha256":")") + sha256_hex("a") + "\"}}}";
  std::string other_time = vouching;
  // Turns the cached mtime 1600000000000000042 into …043, so the entry no longer matches the file.
  // a is hashed again and the rewritten entry carries 042.
  other_time.replace(other_time.find("042"), 3, "043");
  const Manifest with_a = manifest_of("1.0", {entry_for("a", "a"), entry_for("gone", "g")});
  const Manifest without_a = manifest_of("1.0", {entry_for("gone", "g")});
  struct Case {
    const char* name;
    const Manifest& release;
    std::optional<std::string> before;
    bool fresh;
    std::string after;
  };
  const std::string spaced = " " + vouching + "\n";  // the same cache, in bytes of its own
  const Case cases[] = {
      {"nothing hashed", with_a, spaced, false, spaced},
      {"only a foreign entry", without_a, spaced, false, spaced},
      {"an entry changed", with_a, other_time, false, vouching},
      {"entries dropped by a fresh plan", without_a, spaced, true, R"({"entries":{}})"},
      {"a damaged file", without_a, "{", false, R"({"entries":{}})"},
      {"no file", without_a, std::nullopt, false, R"({"entries":{}})"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    fs::remove(cache_file);
    if (c.before) test::write_file(cache_file, *c.before);
    plan_ok(c.release, c.fresh);
    EXPECT_EQ(test::read_file(cache_file), c.after);
  }
}

// An up-to-date plan writes nothing, so it succeeds on a read-only bind mount. The test is skipped
// where such a mount can't be made.
TEST_F(PlanTest, ReadOnlyUpToDateFolderChecksAndANeededSaveStillFails) {
  const fs::path file = put("a", "a");
  const Manifest release = manifest_of("1.0", {entry_for("a", "a")});
  install_manifest(release);
  ASSERT_TRUE(plan_ok(release).up_to_date);
  test::ReadOnlyBindMount ro(install());
  if (!ro.mounted()) GTEST_SKIP() << ro.skip_reason();
  const ReleaseClient client{ContentSource::from_base(""), "", ro.path()};
  VerifiedRelease verified;
  verified.manifest = release;

  auto p = verify_and_plan(client, verified, false);
  ASSERT_TRUE(p.ok()) << p.error().message();
  EXPECT_TRUE(p->up_to_date);

  // Touched through the writable path: the file is hashed and its new entry cannot be saved.
  set_mtime(file, 1'600'000'000, 0);
  auto failed = verify_and_plan(client, verified, false);
  ASSERT_FALSE(failed.ok());
  EXPECT_EQ(failed.error().message(), "file error at " +
                                          (ro.path() / ".kvx/hashcache.json").string() +
                                          ": Read-only file system (os error 30)");
}

// A plain file stands where the .kvx folder belongs, so the cache cannot be saved. The error names
// that path.
TEST_F(PlanTest, SaveFailureFailsThePlan) {
  test::write_file(tmp_ / "game/.kvx", "in the way");
  auto failed = plan(manifest_of("1.0", {}));
  ASSERT_FALSE(failed.ok());
  EXPECT_EQ(failed.error().text(), (install() / ".kvx").string());
}

// The table expects that 0 processors give 4 workers for 100 jobs, that 16 processors are capped
// at 8, that no count exceeds the jobs, and that 0 jobs still give 1 worker.
TEST(HashWorkerCount, FollowsTheCapRules) {
  struct Case {
    unsigned processors;
    std::size_t jobs, workers;
  };
  const Case cases[] = {{0, 100, 4}, {16, 100, 8}, {2, 100, 2}, {8, 3, 3},
                        {8, 0, 1},   {0, 0, 1},    {1, 5, 1}};
  for (const Case& c : cases) {
    EXPECT_EQ(hash_worker_count(c.processors, c.jobs), c.workers)
        << c.processors << " processors, " << c.jobs << " jobs";
  }
}

}  // namespace
}  // namespace kvx
