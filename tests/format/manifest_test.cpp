/*
 * Pins how parse_manifest and parse_channel_pointer read release JSON. Each accepts an object with
 * named fields or an array with the same fields by position, and a refusal carries the parser's
 * own text with line and column. The helpers entry and manifest build manifest text from pieces,
 * so a case can change one field and keep the rest valid. A parameterized suite fixes the exact
 * message and the order in which the checks run, so reordering them breaks a case rather than
 * passing silently.
 */
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "kvx/format.hpp"
#include "support/case_name.hpp"

namespace kvx {
namespace {

// 64 lower-case hex characters, the only digest form accepted below; upper-case, 63- and
// 65-character digests all fail.
const std::string kSha(64, 'a');

// Builds one file entry with size and stored_size fixed at 1. The path is spliced in unescaped, so
// callers write JSON escapes themselves: the C++ literal "a\\\\b" becomes JSON "a\\b", which reads
// as a single backslash.
std::string entry(const std::string& path, const std::string& sha = kSha,
                  const std::string& enc = "raw") {
  return R"({"path":")" + path + R"(","size":1,"sha256":")" + sha + R"(","enc":")" + enc +
         R"(","stored_size":1})";
}

// A manifest object; `launch` is left out when empty.
std::string manifest(const std::vector<std::string>& entries, const std::string& launch = "",
                     const std::string& format = "1") {
  // Commas go only between entries, because files is still empty when the first entry is added; no
  // entries gives "files":[].
  std::string files;
  for (const auto& e : entries) files += (files.empty() ? "" : ",") + e;
  // format is spliced in raw so cases can pass -1, 1.0 or 4294967296, while total_size stays 2
  // whatever the entries are.
  return R"({"format":)" + format +
         R"(,"product":"dt","version":"1.4.0","channel":"stable","created_utc":"now",)" +
         (launch.empty() ? "" : R"("launch":)" + launch + ",") + R"("total_size":2,"files":[)" +
         files + "]}";
}

// The object form has keys out of order, an unknown nested field and a null field, all skipped.
// launch repeats linux and the later value wins, so a repeat inside launch is not refused the way
// a repeated top-level field is.
TEST(ParseManifest, ReadsBothForms) {
  const std::string object =
      R"({"files":[{"sha256":")" + kSha +
      R"(","extra":{"x":[1,2]},"path":"bin/game","enc":"zstd","stored_size":3,"size":4}],)"
      R"("launch":{"windows":"bin/game.exe","linux":"bin/game","linux":"bin/game2"},)"
      R"("ignored":null,"total_size":7,"format":1,"product":"dt","version":"1.4.0",)"
      R"("channel":"stable","created_utc":"2024-01-01T00:00:00Z"})";
  auto m = parse_manifest(object);
  ASSERT_TRUE(m) << m.error().text();
  EXPECT_EQ(m->version, "1.4.0");
  EXPECT_EQ(m->total_size, 7u);
  EXPECT_EQ(m->launch, (std::map<std::string, std::string>{{"linux", "bin/game2"},
                                                           {"windows", "bin/game.exe"}}));
  ASSERT_EQ(m->files.size(), 1u);
  EXPECT_EQ(m->files[0], (FileEntry{"bin/game", 4, kSha, "zstd", 3}));
  EXPECT_EQ(launch_entry(*m), "bin/game2");

  // The array form gives format, product, version, channel, created_utc, launch, total_size and
  // files by position, and each file as path, size, sha256, enc, stored_size; it must equal the
  // object form.
  const std::string array = R"([1,"dt","1.4.0","stable","2024-01-01T00:00:00Z",)"
                            R"({"windows":"bin/game.exe","linux":"bin/game2"},7,)"
                            R"([["bin/game",4,")" +
                            kSha + R"(","zstd",3]]])";
  auto a = parse_manifest(array);
  ASSERT_TRUE(a) << a.error().text();
  EXPECT_EQ(*a, *m);
  // Dropping the closing bracket and appending ",0]" gives nine elements; an extra element is
  // refused, not ignored.
  EXPECT_EQ(parse_manifest(array.substr(0, array.size() - 1) + ",0]").error().text(),
            "invalid length 9, expected struct Manifest with 8 elements at line 1 column 191");
  // A four-element file entry is refused too, so arrays must match the field count exactly at both
  // levels.
  EXPECT_EQ(
      parse_manifest(R"([1,"dt","1.4.0","stable","x",{},7,[["a",1,"b","raw"]]])").error().text(),
      "invalid length 4, expected struct FileEntry with 5 elements at line 1 column 52");
}

TEST(ParseManifest, PathsThatOnlyLookAlikeAreDistinct) {
  // I and dotless i; sigma inside a word and final sigma; e with and without a combining accent.
  auto m = parse_manifest(manifest({entry("I"), entry("\xC4\xB1"), entry("\xCE\xA3\xCE\xB1"),
                                    entry("\xCF\x82\xCE\xB1"), entry("e"), entry("e\xCC\x81")}));
  ASSERT_TRUE(m) << m.error().text();
  // All six entries remain: although duplicate detection ignores case, none of these look-alike
  // pairs counts as the same name.
  EXPECT_EQ(m->files.size(), 6u);
}

TEST(ParseManifest, NamesOnlyLikeTheLaunchersOwnPass) {
  // Names close to the reserved ones pass: a longer folder name, a .kvx folder below the top
  // level, and temporary-like names with no leading dot, an empty middle part or extra text after
  // the ending.
  auto m = parse_manifest(manifest({entry(".kvx2/a"), entry("a/.kvx/b"), entry(".kvx-tmp"),
                                    entry("x.kvx-tmp"), entry("..kvx-tmp"), entry(".x.kvx-tmp2")}));
  ASSERT_TRUE(m) << m.error().text();
  EXPECT_EQ(m->files.size(), 6u);
}

// Without launch, both the map and the file list are empty and launch_entry gives nullopt. With
// only a windows key, a value comes back only where kPlatformKey is "windows". A null launch, or a
// null value inside it, is refused.
TEST(ParseManifest, LaunchIsOptionalButNeverNull) {
  auto m = parse_manifest(manifest({}));
  ASSERT_TRUE(m) << m.error().text();
  EXPECT_TRUE(m->launch.empty());
  EXPECT_TRUE(m->files.empty());
  EXPECT_EQ(launch_entry(*m), std::nullopt);
  EXPECT_EQ(parse_manifest(manifest({}, R"({"windows":"game.exe"})"))->launch.size(), 1u);
  EXPECT_EQ(launch_entry(*parse_manifest(manifest({}, R"({"windows":"game.exe"})"))),
            kPlatformKey == "windows" ? std::optional<std::string>("game.exe") : std::nullopt);
  EXPECT_EQ(parse_manifest(manifest({}, "null")).error().text(),
            "invalid type: null, expected a map at line 1 column 94");
  EXPECT_FALSE(parse_manifest(manifest({}, R"({"linux":null})")));
}

// One input that must be refused; PrintTo makes gtest print the raw input text when a case fails.
struct Case {
  const char* name;
  std::string input;
  std::string error;  // the text of the BadData error
  friend void PrintTo(const Case& c, std::ostream* os) { *os << c.input; }
};

class ParseManifestError : public testing::TestWithParam<Case> {};

// Every case must fail with kind BadData and exactly the expected text, so a change in which check
// fires first shows up here.
TEST_P(ParseManifestError, FailsWithBadData) {
  auto result = parse_manifest(GetParam().input);
  ASSERT_FALSE(result);
  EXPECT_EQ(result.error().kind(), CoreError::Kind::BadData);
  EXPECT_EQ(result.error().text(), GetParam().error);
}

// Several cases carry more than one problem so that the order is pinned. format_2 also has a
// backslash path, yet it reports the format. The second entry of duplicate_path_ascii_case also
// has a bad digest and encoding, yet it reports the duplicate. non_hex_digest_before_encoding
// reports the digest over ZSTD. The duplicate message names the later path as it was written, not
// folded.
INSTANTIATE_TEST_SUITE_P(
    Cases, ParseManifestError,
    testing::Values(
        // Format: a number of another value fails after reading, a bad number while reading.
        Case{"format_2", manifest({entry("a\\\\b")}, "", "2"), "unsupported manifest format 2"},
        Case{"negative_format", manifest({}, "", "-1"),
             "invalid value: integer `-1`, expected u32 at line 1 column 12"},
        Case{"fractional_format", manifest({}, "", "1.0"),
             "invalid type: floating point `1.0`, expected u32 at line 1 column 13"},
        Case{"format_overflow", manifest({}, "", "4294967296"),
             "invalid value: integer `4294967296`, expected u32 at line 1 column 20"},
        Case{"byte_order_mark", "\xEF\xBB\xBF" + manifest({}), "syntax error at line 1 column 1"},
        Case{"repeated_format", R"({"format":1,"format":1})",
             "duplicate field `format` at line 1 column 20"},
        Case{"missing_product", R"({"format":1})", "missing field `product` at line 1 column 12"},
        // Entries in order: safe path, then duplicate, then digest, then encoding.
        Case{"duplicate_path_ascii_case",
             manifest({entry("Data/Game.dat"), entry("data/game.DAT", "bad", "bad")}),
             "duplicate path (ignoring case): data/game.DAT"},
        Case{"duplicate_path_accented",
             manifest({entry("\xC3\x89t\xC3\xA9"), entry("\xC3\xA9t\xC3\xA9")}),
             "duplicate path (ignoring case): \xC3\xA9t\xC3\xA9"},
        // Σ lower-cases to final ς at the end of a word, so ΟΔΟΣ and οδος are the same name.
        Case{"duplicate_path_final_sigma",
             manifest({entry("\xCE\x9F\xCE\x94\xCE\x9F\xCE\xA3"),
                       entry("\xCE\xBF\xCE\xB4\xCE\xBF\xCF\x82")}),
             "duplicate path (ignoring case): \xCE\xBF\xCE\xB4\xCE\xBF\xCF\x82"},
        // KELVIN SIGN lower-cases to an ASCII k.
        Case{"duplicate_path_kelvin_sign", manifest({entry("K"), entry("\xE2\x84\xAA")}),
             "duplicate path (ignoring case): \xE2\x84\xAA"},
        Case{"dot_dot_segment", manifest({entry("a"), entry("A/../b")}),
             "unsafe path \"A/../b\": empty, '.' or '..' segment"},
        // The state folder and the temporaries beside each file are the launcher's own.
        Case{"temporary_beside_its_file", manifest({entry("data/x"), entry("data/.x.kvx-tmp")}),
             "unsafe path \"data/.x.kvx-tmp\": launcher's own name"},
        Case{"state_folder", manifest({entry(".kvx/installed.json")}),
             "unsafe path \".kvx/installed.json\": launcher's own name"},
        Case{"state_folder_other_case", manifest({entry(".Kvx/a")}),
             "unsafe path \".Kvx/a\": launcher's own name"},
        Case{"state_folder_as_file", manifest({entry(".KVX")}),
             "unsafe path \".KVX\": launcher's own name"},
        // Folded in full, as duplicates are: KELVIN SIGN lower-cases to an ASCII k.
        Case{"state_folder_kelvin_sign", manifest({entry(".\xE2\x84\xAAvx/installed.json")}),
             "unsafe path \".\xE2\x84\xAAvx/installed.json\": launcher's own name"},
        Case{"temporary_kelvin_sign", manifest({entry("data/.x.\xE2\x84\xAAVX-TMP")}),
             "unsafe path \"data/.x.\xE2\x84\xAAVX-TMP\": launcher's own name"},
        Case{"temporary_as_folder", manifest({entry("a/.b.KVX-TMP/c")}),
             "unsafe path \"a/.b.KVX-TMP/c\": launcher's own name"},
        Case{"short_temporary", manifest({entry("d/.0123456789abcdef0123456789abcdef.kvx-tmp")}),
             "unsafe path \"d/.0123456789abcdef0123456789abcdef.kvx-tmp\": launcher's own name"},
        Case{"upper_case_digest", manifest({entry("a", std::string(63, 'a') + "A")}),
             "bad sha256 for a"},
        Case{"short_digest", manifest({entry("a", std::string(63, 'a'))}), "bad sha256 for a"},
        Case{"long_digest", manifest({entry("a", std::string(65, 'a'))}), "bad sha256 for a"},
        Case{"non_hex_digest_before_encoding",
             manifest({entry("a", std::string(63, 'a') + "g", "ZSTD")}), "bad sha256 for a"},
        Case{"encoding_in_other_case", manifest({entry("a", kSha, "ZSTD")}),
             "unknown encoding \"ZSTD\" for a"},
        Case{"encoding_with_escape", manifest({entry("a", kSha, "r\\taw")}),
             "unknown encoding \"r\\taw\" for a"},
        // Launch values after every entry, whatever their key.
        Case{"entries_before_launch_values", manifest({entry("a", kSha, "gz")}, R"({"x":"b\\c"})"),
             "unknown encoding \"gz\" for a"},
        Case{"backslash_launch_path", manifest({entry("a")}, R"({"anything":"b\\c"})"),
             "unsafe path \"b\\\\c\": backslash"},
        Case{"absolute_launch_path", manifest({}, R"({"a":"ok","b":"/abs"})"),
             "unsafe path \"/abs\": absolute"}),
    kvx::test::CaseName());

TEST(ChannelPointer, ReadsBothFormsAndReturnsTheJsonErrorAlone) {
  // A channel pointer takes both forms like a manifest. manifest_sha256 is kept as given, even
  // upper-case "AB", and unknown fields such as "more" are skipped. A short array and a repeated
  // field return the parser's text with no prefix, and a leading byte order mark is refused as
  // BadData.
  auto object = parse_channel_pointer(
      R"({"format":1,"channel":"stable","version":"1.4.0","manifest":"manifests/1.4.0.json",)"
      R"("manifest_sha256":"AB","more":{}})");
  ASSERT_TRUE(object) << object.error().text();
  EXPECT_EQ(object->manifest, "manifests/1.4.0.json");
  EXPECT_EQ(object->manifest_sha256, "AB");
  auto array = parse_channel_pointer(R"([1,"stable","1.4.0","manifests/1.4.0.json","AB"])");
  ASSERT_TRUE(array);
  EXPECT_EQ(array->channel, "stable");
  EXPECT_EQ(parse_channel_pointer(R"([1,"stable","1.4.0","m"])").error().text(),
            "invalid length 4, expected struct ChannelPointer with 5 elements at line 1 column 24");
  EXPECT_EQ(parse_channel_pointer(R"({"format":1,"channel":"a","channel":"b"})").error().text(),
            "duplicate field `channel` at line 1 column 35");
  EXPECT_EQ(parse_channel_pointer("\xEF\xBB\xBF[]").error().kind(), CoreError::Kind::BadData);
}

}  // namespace
}  // namespace kvx
