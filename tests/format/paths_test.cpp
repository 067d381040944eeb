/*
 * Pins how manifest paths are judged, shown in messages and turned into local and server paths.
 * Each table pairs an input with the exact reason, rendering or joined result expected. Because
 * error texts embed both the reason and the quoted path, these tables also fix what users see when
 * a manifest is refused.
 */
#include <gtest/gtest.h>

#include <string>

#include "kvx/format.hpp"

namespace kvx {
namespace {

// The checks run in a fixed order: empty, backslash, absolute, bad segment, then NUL, so
// "a\0/../b" reports the '..' segment. Absolute means a leading slash or one letter and a colon,
// so "1:x" and "ab:c" pass.
TEST(CheckSafePath, ReasonsInOrder) {
  const struct {
    std::string path;
    const char* reason;  // nullptr: safe
  } cases[] = {
      {"", "empty"},
      {"a\\b", "backslash"},
      {"a:b\\c", "backslash"},  // the earlier test wins
      {"/x", "absolute"},
      {"C:x", "absolute"},
      {"c:/x", "absolute"},
      {"//x", "absolute"},
      {"a/./b", "empty, '.' or '..' segment"},
      {"a/../b", "empty, '.' or '..' segment"},
      {"a//b", "empty, '.' or '..' segment"},
      {"a/", "empty, '.' or '..' segment"},
      {".", "empty, '.' or '..' segment"},
      {"..", "empty, '.' or '..' segment"},
      {std::string("a\0/../b", 7), "empty, '.' or '..' segment"},
      {std::string("a\0b", 3), "NUL character"},
      {"C", nullptr},
      {"1:x", nullptr},
      {"ab:c", nullptr},
      {"...", nullptr},
      {".hidden/x", nullptr},
      {"x./.y/a b", nullptr},
      {"\xC3\xA9/\xF0\x9F\x98\x80", nullptr},
  };
  for (const auto& c : cases) {
    Status status = check_safe_path(c.path);
    if (c.reason == nullptr) {
      EXPECT_TRUE(status) << c.path;
      continue;
    }
    ASSERT_FALSE(status) << c.path;
    EXPECT_EQ(status.error().kind(), CoreError::Kind::BadData);
    // The expected text is built with quoted_form, so these cases also depend on its escaping;
    // each must still be BadData.
    EXPECT_EQ(status.error().text(), "unsafe path " + quoted_form(c.path) + ": " + c.reason);
  }
  // message() prepends the BadData description to text(), and the backslash is shown escaped
  // inside the quotes.
  EXPECT_EQ(check_safe_path("a\\b").error().message(),
            "bad release data: unsafe path \"a\\\\b\": backslash");
}

TEST(QuotedForm, EscapesWhatCannotBeShown) {
  const struct {
    std::string text, shown;
  } cases[] = {
      {"plain it's", R"("plain it's")"},
      {"a\\b\"c", R"("a\\b\"c")"},
      {std::string("\t\r\n\0", 4), R"("\t\r\n\0")"},
      {"\x01\x1b\x7f", R"("\u{1}\u{1b}\u{7f}")"},
      {"\xC2\x85\xE2\x80\x8B", R"("\u{85}\u{200b}")"},  // a C1 control, a format character
      {"e\xCC\x81", R"("e\u{301}")"},                   // a combining acute accent
      {"\xC3\xA9\xCE\xA9\xE4\xB8\xAD\xF0\x9F\x98\x80",
       "\"\xC3\xA9\xCE\xA9\xE4\xB8\xAD\xF0\x9F\x98\x80\""},
      {"\xFF", "\"\xEF\xBF\xBD\""},
  };
  for (const auto& c : cases) EXPECT_EQ(quoted_form(c.text), c.shown) << c.text;
}

TEST(JoinManifestPath, AppendsEachSegment) {
  // Each slash-separated piece becomes its own path element.
  const std::filesystem::path joined = join_manifest_path("/games/dt", "bin/game.exe");
  EXPECT_EQ(joined, std::filesystem::path("/games/dt") / "bin" / "game.exe");
  std::vector<std::string> parts;
  for (const auto& p : joined) parts.push_back(p.string());
  // On this root form, the leading slash stays as its own element.
  EXPECT_EQ(parts, (std::vector<std::string>{"/", "games", "dt", "bin", "game.exe"}));
  // An empty folder gives a relative path.
  EXPECT_EQ(join_manifest_path("", "a/b"), std::filesystem::path("a") / "b");
}

TEST(JoinManifestPath, TextIsThatOfJoiningSegmentBySegment) {
  // Error texts show the joined path, so the quick join must spell it exactly alike.
  auto by_segment = [](std::filesystem::path joined, std::string_view relative) {
    // The reference join appends every slash-delimited piece, empty ones included, with
    // operator/=; the loop ends after the piece that reaches the end of the text.
    for (size_t start = 0;;) {
      const size_t end = std::min(relative.find('/', start), relative.size());
      joined /= std::filesystem::path(relative.substr(start, end - start));
      if (end == relative.size()) return joined;
      start = end + 1;
    }
  };
  // The pairs cover trailing, doubled and leading slashes, "./", an empty relative part and a root
  // folder, where the two joins could spell the result differently.
  const std::pair<const char*, const char*> cases[] = {
      {"/games/dt", "bin/game.exe"}, {"/games/dt/", "a"}, {"", "a/b"},   {"rel", "a"},
      {"/x", "a/"},                  {"/x", "a//b"},      {"/x", "/a"},  {"/x", ""},
      {"/", "a"},                    {"/x", "./a"},       {"/x//", "a"},
  };
  for (const auto& [folder, relative] : cases) {
    EXPECT_EQ(join_manifest_path(folder, relative).native(), by_segment(folder, relative).native())
        << folder << " + " << relative;
  }
}

TEST(ObjectPaths, FollowTheServerLayout) {
  EXPECT_EQ(channel_pointer_path("stable"), "channels/stable.json");
  EXPECT_EQ(manifest_path("1.4.0"), "manifests/1.4.0.json");
  EXPECT_EQ(signature_path("manifests/1.4.0.json"), "manifests/1.4.0.json.sig");
  const std::string sha = "ab" + std::string(62, '0');
  // A blob is filed under the first two characters of its digest, and only zstd entries gain
  // ".zst".
  EXPECT_EQ(blob_path({"a", 1, sha, "raw", 1}), "blobs/ab/" + sha);
  EXPECT_EQ(blob_path({"a", 1, sha, "zstd", 1}), "blobs/ab/" + sha + ".zst");
}

}  // namespace
}  // namespace kvx
