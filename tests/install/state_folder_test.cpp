/*
 * Tests for the state kept under an install folder's `.kvx` folder: the hash cache in
 * `hashcache.json` and the installed manifest in `installed.json`. `save_hash_cache` writes
 * compact JSON and creates any missing folders. `load_hash_cache` returns an empty cache, never an
 * error, when the file is missing, unreadable or refused in any part, and it never rewrites the
 * file. `read_written_hash_cache` reads only the writer's exact layout and is checked against the
 * general reader `read_hash_cache_json`. `load_installed_manifest` yields a manifest only when it
 * parses and validates.
 */
#include <cerrno>
#include <string>

#include <gtest/gtest.h>

#include "install/hash_cache_text.hpp"
#include "kvx/platform.hpp"
#include "kvx/state_folder.hpp"
#include "support/release/release_files.hpp"
#include "support/temp_dir.hpp"

namespace kvx {
namespace {

namespace fs = std::filesystem;
using test::TempDir;

// All bits set: 2^128 - 1, which is written as the 39 digits
// 340282366920938463463374607431768211455 in the expected texts below.
constexpr u128 kMaxU128 = ~u128{0};

TEST(HashCache, SavesCompactEscapedAndLoadsBack) {
  TempDir dir;
  HashCache cache;
  cache.entries["say \"hi\"\\\n\t\x01.txt"] = {7, kMaxU128, "d1"};
  ASSERT_TRUE(save_hash_cache(dir.path(), cache).ok());
  EXPECT_EQ(dir.read(".kvx/hashcache.json"),
            R"({"entries":{"say \"hi\"\\\n\t\u0001.txt":{"size":7,)"
            R"("mtime_ns":340282366920938463463374607431768211455,"sha256":"d1"}}})");

  // A second save with a non-ASCII path, the largest size, mtime 0 and a digest that is not hex;
  // both entries must load back unchanged.
  cache.entries["Ünïcödé/ä.bin"] = {UINT64_MAX, 0, "not-hex"};
  ASSERT_TRUE(save_hash_cache(dir.path(), cache).ok());
  EXPECT_EQ(load_hash_cache(dir.path()).entries, cache.entries);
}

TEST(HashCache, SavingCreatesTheMissingFoldersAndWritesAnEmptyCache) {
  TempDir dir;
  const fs::path install = dir / "not/yet/there";
  // A folder that does not exist loads as an empty cache rather than failing.
  EXPECT_TRUE(load_hash_cache(install).entries.empty());
  ASSERT_TRUE(save_hash_cache(install, {}).ok());
  EXPECT_EQ(test::read_file(install / ".kvx/hashcache.json"), R"({"entries":{}})");
}

TEST(HashCache, LoadsExactlyTheAcceptedInput) {
  const CacheEntry a{1, 2, "x"};
  struct Case {
    const char* name;
    std::string text;
    bool loads;  // else the whole cache is empty
  };
  // Each refused case except "size above u64" and "entry of two elements" puts a valid "a" beside
  // a bad "b", so one bad entry empties the whole cache instead of being dropped alone. Entries
  // may be objects with members in any order or arrays [size, mtime_ns, sha256]. A repeated path
  // is taken, but a repeated "entries" member is refused.
  const Case cases[] = {
      {"surrounding whitespace",
       " \t\r\n{\"entries\":{\"a\":{\"size\":1,\"mtime_ns\":2,"
       "\"sha256\":\"x\"}}}\n ",
       true},
      {"extra members skipped",
       R"({"v":[1,{"k":null}],"entries":{"a":{"sha256":"x",)"
       R"("extra":true,"mtime_ns":2,"size":1}}})",
       true},
      {"array forms", R"([{"a":[1,2,"x"]}])", true},
      {"later duplicate path wins", R"({"entries":{"a":[9,9,"old"],"a":[1,2,"x"]}})", true},
      {"no entries", R"({"other":{}})", false},
      {"entries twice", R"({"entries":{},"entries":{"a":[1,2,"x"]}})", false},
      {"quoted mtime", R"({"entries":{"a":[1,2,"x"],"b":[1,"2","x"]}})", false},
      {"negative size", R"({"entries":{"a":[1,2,"x"],"b":[-1,2,"x"]}})", false},
      {"fractional size", R"({"entries":{"a":[1,2,"x"],"b":[1.0,2,"x"]}})", false},
      {"exponent mtime", R"({"entries":{"a":[1,2,"x"],"b":[1,2e3,"x"]}})", false},
      {"size above u64", R"({"entries":{"b":[18446744073709551616,2,"x"]}})", false},
      {"missing sha256", R"({"entries":{"a":[1,2,"x"],"b":{"size":1,"mtime_ns":2}}})", false},
      {"entry of two elements", R"({"entries":{"b":[1,2]}})", false},
      {"cache array of two", R"([{"a":[1,2,"x"]},{}])", false},
      {"mtime 2^128", R"({"entries":{"b":[1,340282366920938463463374607431768211456,"x"]}})",
       false},
      {"trailing text", R"({"entries":{"a":[1,2,"x"]}} x)", false},
      {"byte-order mark", "\xEF\xBB\xBF{\"entries\":{\"a\":[1,2,\"x\"]}}", false},
      {"truncated", R"({"entries":{"a":[1,2,"x"]})", false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    TempDir dir;
    dir.write(".kvx/hashcache.json", c.text);
    const HashCache cache = load_hash_cache(dir.path());
    if (c.loads) {
      ASSERT_EQ(cache.entries.size(), 1u);
      EXPECT_EQ(cache.entries.at("a"), a);
    } else {
      EXPECT_TRUE(cache.entries.empty());
    }
    EXPECT_EQ(dir.read(".kvx/hashcache.json"), c.text);  // never touched by a load
  }
}

// The reader of the writer's form must take nothing the general reader refuses and give the same
// cache for all it takes; it must take the writer's own output.
TEST(HashCache, TheWrittenFormReadsAsTheGeneralReaderReadsIt) {
  // Sixty-four hex characters, the length of a SHA-256 digest in hex.
  const std::string digest(64, 'f');
  auto entry = [&](std::string_view path, std::string_view size, std::string_view mtime,
                   std::string_view sha256) {
    // Builds an entry in the writer's layout: members size, mtime_ns, sha256 in that order with no
    // white space. The path and digest are pasted in raw, so the escapes in the cases below reach
    // the readers as written.
    return "\"" + std::string(path) + R"(":{"size":)" + std::string(size) + R"(,"mtime_ns":)" +
           std::string(mtime) + R"(,"sha256":")" + std::string(sha256) + "\"}";
  };
  auto cache = [](const std::string& entries) { return R"({"entries":{)" + entries + "}}"; };
  const std::string two = entry("packs/first.pak", "7", "1", digest) + "," +
                          entry("second", "0", "1600000000000000042", "x");
  struct Case {
    const char* name;
    std::string text;
    bool written_form;  // read without the general reader
  };
  // The narrow reader takes only the exact layout, plain unescaped valid UTF-8 without control
  // bytes, and decimal numbers without a leading zero up to 2^64 - 1 for size and 2^128 - 1 for
  // mtime. The 40-digit case is the largest mtime with one leading zero, so it is refused for its
  // form, not its value.
  const Case cases[] = {
      {"empty", cache(""), true},
      {"two entries", cache(two), true},
      {"limits",
       cache(entry("a", "18446744073709551615", "340282366920938463463374607431768211455", "")),
       true},
      {"UTF-8 and DEL",
       cache(entry("\xC3\xBC/\xF0\x9F\x8E\xAE/\x7F.bin", "1", "2", "\xE2\x82\xAC")), true},
      {"repeated path, the later wins", cache(two + "," + entry("second", "9", "9", "y")), true},
      {"size 2^64", cache(entry("a", "18446744073709551616", "2", "x")), false},
      {"mtime 2^128", cache(entry("a", "1", "340282366920938463463374607431768211456", "x")),
       false},
      {"mtime of 40 digits",
       cache(entry("a", "1", "0340282366920938463463374607431768211455", "x")), false},
      {"leading zero", cache(entry("a", "01", "2", "x")), false},
      {"no digits", cache(entry("a", "", "2", "x")), false},
      {"negative", cache(entry("a", "-1", "2", "x")), false},
      {"exponent", cache(entry("a", "1e2", "2", "x")), false},
      {"escaped path", cache(entry(R"(say \"hi\"\u0001)", "1", "2", "x")), false},
      {"escaped digest", cache(entry("a", "1", "2", R"(\u0066)")), false},
      {"control character", cache(entry("a\tb", "1", "2", "x")), false},
      {"overlong UTF-8", cache(entry("\xC0\xAF", "1", "2", "x")), false},
      {"surrogate", cache(entry("\xED\xA0\x80", "1", "2", "x")), false},
      {"above U+10FFFF", cache(entry("\xF4\x90\x80\x80", "1", "2", "x")), false},
      {"cut UTF-8", cache(entry("a\xE2\x82", "1", "2", "x")), false},
      {"other member order", R"({"entries":{"a":{"mtime_ns":2,"size":1,"sha256":"x"}}})", false},
      {"extra member", R"({"entries":{"a":{"size":1,"mtime_ns":2,"sha256":"x","z":1}}})", false},
      {"array form", R"({"entries":{"a":[1,2,"x"]}})", false},
      {"white space", " " + cache(two), false},
      {"white space inside", R"({"entries": {}})", false},
      {"trailing new line", cache(two) + "\n", false},
      {"trailing garbage", cache(two) + "}", false},
      {"trailing comma", R"({"entries":{)" + two + ",}}", false},
      {"NUL after", cache(two) + std::string(1, '\0'), false},
  };
  // When the narrow reader refuses, nothing is asserted about the general one, which still takes
  // forms such as "array form" or leading white space.
  auto check = [](const std::string& text, bool written_form) {
    const std::optional<HashCache> written = read_written_hash_cache(text);
    const std::optional<HashCache> general = read_hash_cache_json(text);
    EXPECT_EQ(written.has_value(), written_form);
    if (written) {
      ASSERT_TRUE(general.has_value());
      EXPECT_EQ(written->entries, general->entries);
    }
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    check(c.text, c.written_form);
  }
  // Each lane of the eight-byte scan: n plain bytes, then a byte the scan must stop at.
  for (std::size_t n = 0; n < 18; ++n) {
    SCOPED_TRACE(n);
    const std::string plain(n, 'p');
    check(cache(entry(plain, "1", "2", plain)), true);
    check(cache(entry(plain + "\\\\q", "1", "2", "x")), false);
    check(cache(entry(plain + "\x01q", "1", "2", "x")), false);
    // A valid two-byte sequence (é) in the digest must pass the scan; the lone lead byte 0xC3 on
    // the next line must not.
    check(cache(entry("x", "1", "2", plain + "\xC3\xA9q")), true);
    check(cache(entry(plain + "\xC3q", "1", "2", "x")), false);
  }
  // Every cut of a written file is refused by both.
  const std::string whole = cache(two);
  // Prefix lengths run from 0, the empty string, up to one byte short of the whole text.
  for (std::size_t n = 0; n < whole.size(); ++n) {
    EXPECT_FALSE(read_written_hash_cache(whole.substr(0, n))) << n;
    EXPECT_FALSE(read_hash_cache_json(whole.substr(0, n))) << n;
  }

  // The writer's own output, escapes aside, reads back without the general reader.
  TempDir dir;
  HashCache saved;
  // The paths need no escaping, so the saved file is in the narrow form. Sizes go up to 299 << 40,
  // well within u64, and mtimes count down from the largest.
  for (int i = 0; i < 300; ++i) {
    saved.entries["dir" + std::to_string(i % 7) + "/\xC3\xA9l\xC3\xA9ment " + std::to_string(i)] = {
        static_cast<std::uint64_t>(i) << 40, kMaxU128 - static_cast<unsigned>(i), digest};
  }
  ASSERT_TRUE(save_hash_cache(dir.path(), saved).ok());
  const std::optional<HashCache> back = read_written_hash_cache(dir.read(".kvx/hashcache.json"));
  ASSERT_TRUE(back.has_value());
  EXPECT_EQ(back->entries, saved.entries);
}

TEST(HashCache, LargestMtimeLoadsExactly) {
  TempDir dir;
  // The array form with the largest mtime has to load exactly; a parse through a double would
  // round it.
  dir.write(".kvx/hashcache.json",
            R"({"entries":{"a":[0,340282366920938463463374607431768211455,""]}})");
  const HashCache cache = load_hash_cache(dir.path());
  ASSERT_EQ(cache.entries.count("a"), 1u);
  EXPECT_TRUE(cache.entries.at("a").mtime_ns == kMaxU128);
}

TEST(HashCache, UnreadableFileLoadsEmpty) {
  TempDir dir;
  const fs::path file = dir.write(".kvx/hashcache.json", R"({"entries":{"a":[1,2,"x"]}})");
  // Opening only the cache file fails with EACCES. The hook is cleared right after so later opens
  // behave normally.
  set_open_fault_hook([file](const fs::path& p) { return p == file ? EACCES : 0; });
  const HashCache cache = load_hash_cache(dir.path());
  set_open_fault_hook({});
  EXPECT_TRUE(cache.entries.empty());
}

TEST(HashCache, SaveFailuresNameTheFolderOrTheFile) {
  TempDir dir;
  // `.kvx` is a regular file. Both loads give nothing, and the save fails with EEXIST (17), naming
  // the `.kvx` path.
  dir.write(".kvx", "a file where the state folder belongs");
  EXPECT_TRUE(load_hash_cache(dir.path()).entries.empty());
  EXPECT_FALSE(load_installed_manifest(dir.path()));
  auto blocked = save_hash_cache(dir.path(), {});
  ASSERT_FALSE(blocked.ok());
  EXPECT_EQ(blocked.error().message(),
            "file error at " + (dir / ".kvx").string() + ": File exists (os error 17)");

  TempDir other;
  // A directory where `hashcache.json` belongs: the save's error text names the file's path, not
  // the folder's.
  fs::create_directories(other / ".kvx/hashcache.json");
  auto unwritable = save_hash_cache(other.path(), {});
  ASSERT_FALSE(unwritable.ok());
  EXPECT_EQ(unwritable.error().text(), (other / ".kvx/hashcache.json").string());
}

TEST(InstalledManifest, ReadsAValidManifestOnly) {
  // One good manifest and variants that must be refused: format 2 and a path leaving the folder,
  // besides empty and non-JSON text.
  const Manifest good = test::manifest_of("1.4.0", {test::entry_for("bin/game", "g")});
  Manifest format2 = good;
  format2.format = 2;
  Manifest unsafe = good;
  unsafe.files[0].path = "../escape";
  struct Case {
    const char* name;
    std::string text;
    bool installed;
  };
  const Case cases[] = {
      {"valid", test::manifest_json(good), true},
      {"empty", "", false},
      {"not JSON", "installed", false},
      {"format 2", test::manifest_json(format2), false},
      {"unsafe path", test::manifest_json(unsafe), false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    TempDir dir;
    dir.write(".kvx/installed.json", c.text);
    auto manifest = load_installed_manifest(dir.path());
    ASSERT_EQ(manifest.has_value(), c.installed);
    if (c.installed) {
      EXPECT_EQ(*manifest, good);
    }
  }
  // With no state folder at all, there is no installed manifest.
  TempDir none;
  EXPECT_FALSE(load_installed_manifest(none.path()));
}

}  // namespace
}  // namespace kvx
