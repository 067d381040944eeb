/*
 * Tests fetch_channel_pointer(), which reads channels/<channel>.json through a ReleaseClient from
 * a local folder or an HTTP server. It accepts an object or a five-element array, checks format,
 * channel, version path and manifest name in a fixed order, and returns a ChannelPointer or a
 * CoreError. outcome() turns either result into one string, the error kind as its enum number plus
 * its text, so each case compares as a single value. Channel names are checked before any request,
 * and a missing pointer is kept apart from a failed fetch.
 */
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "kvx/source.hpp"
#include "support/http_server.hpp"
#include "support/temp_dir.hpp"

namespace kvx {
namespace {

using ::testing::MatchesRegex;

// A fixed 64-character hex digest placed in every pointer built here; the cases never check it
// against content.
constexpr const char* kSha = "5f0b1a0e9a8b6c3d2e1f00112233445566778899aabbccddeeff001122334455";

// Builds the object form with the digest filled in; format defaults to 1, so only the "format 2"
// cases change it.
std::string pointer_json(const std::string& channel, const std::string& version,
                         const std::string& manifest, int format = 1) {
  return "{\"format\":" + std::to_string(format) + ",\"channel\":\"" + channel +
         "\",\"version\":\"" + version + "\",\"manifest\":\"" + manifest +
         "\",\"manifest_sha256\":\"" + kSha + "\"}";
}

// The pointer's result as one text: its fields, or the error's kind and text.
std::string outcome(const Result<ChannelPointer>& result) {
  if (!result.ok()) {
    return "error " + std::to_string(static_cast<int>(result.error().kind())) + " " +
           result.error().text();
  }
  const ChannelPointer& p = *result;
  return "ok " + std::to_string(p.format) + " " + p.channel + " " + p.version + " " + p.manifest +
         " " + p.manifest_sha256;
}

// Prefixes for the error kinds; kMismatch and kUnexpected add the two integrity texts used below.
const std::string kIntegrity =
    "error " + std::to_string(static_cast<int>(CoreError::Kind::Integrity));
const std::string kBadData = "error " + std::to_string(static_cast<int>(CoreError::Kind::BadData));
const std::string kMismatch = kIntegrity + " channel pointer does not match the requested channel";
const std::string kUnexpected = kIntegrity + " channel pointer names an unexpected manifest";

class ChannelPointerTest : public ::testing::Test {
 protected:
  ReleaseClient client(const std::string& base) const {
    return {ContentSource::from_base(base), "", dir_.path()};
  }
  // Writes the body as the named channel's pointer in the temp folder and fetches it with that
  // folder as the local base.
  Result<ChannelPointer> fetch_local(const std::string& body,
                                     const std::string& channel = "stable") {
    dir_.write("channels/" + channel + ".json", body);
    return fetch_channel_pointer(client(dir_.path().string()), channel);
  }
  test::TempDir dir_;
};

// The cases show the order of the checks. Parse errors come first and carry a line and column.
// Next the format must be 1 and the channel must match case-sensitively. The version is then
// checked as a path, and last the manifest must be the one expected for that version. For example,
// format 2 with version "../1" reports the mismatch, not the bad path. The digest's case and
// length are not checked here ("ABCDEF" passes).
TEST_F(ChannelPointerTest, ChecksThePointerInOrder) {
  const std::string ok = "ok 1 stable 1.4.0 manifests/1.4.0.json " + std::string(kSha);
  struct Case {
    const char* name;
    std::string body;
    std::string expected;  // exact, or a regular expression when it starts with '^'
  };
  const Case cases[] = {
      {"object", pointer_json("stable", "1.4.0", "manifests/1.4.0.json"), ok},
      {"array of five",
       std::string("[1,\"stable\",\"1.4.0\",\"manifests/1.4.0.json\",\"") + kSha + "\"]", ok},
      {"extra keys and white space",
       " \r\n{\"note\":[1,{\"x\":null}],\"format\":1,\"channel\":\"stable\",\"version\":\"1.4.0\","
       "\"manifest\":\"manifests/1.4.0.json\",\"manifest_sha256\":\"" +
           std::string(kSha) + "\"}\t\n",
       ok},
      {"upper-case digest passes here",
       "{\"format\":1,\"channel\":\"stable\",\"version\":\"1\",\"manifest\":\"manifests/1.json\","
       "\"manifest_sha256\":\"ABCDEF\"}",
       "ok 1 stable 1 manifests/1.json ABCDEF"},
      {"channel in other case", pointer_json("Stable", "1.4.0", "manifests/1.4.0.json"), kMismatch},
      {"format 2", pointer_json("stable", "1.4.0", "manifests/1.4.0.json", 2), kMismatch},
      {"format 2 before an unsafe version", pointer_json("stable", "../1", "x", 2), kMismatch},
      {"version with a slash", pointer_json("stable", "1.4/beta", "manifests/1.4/beta.json"),
       kUnexpected},
      {"version with '..'", pointer_json("stable", "../1.4", "manifests/../1.4.json"),
       kBadData + " unsafe path \"../1.4\": empty, '.' or '..' segment"},
      {"empty version", pointer_json("stable", "", "manifests/.json"),
       kBadData + " unsafe path \"\": empty"},
      {"version with a backslash", pointer_json("stable", "1\\\\4", "manifests/1\\\\4.json"),
       kBadData + " unsafe path \"1\\\\4\": backslash"},
      {"leading slash in manifest", pointer_json("stable", "1.4.0", "/manifests/1.4.0.json"),
       kUnexpected},
      {"manifest suffix in capitals", pointer_json("stable", "1.4.0", "manifests/1.4.0.JSON"),
       kUnexpected},
      {"manifest of another version", pointer_json("stable", "1.4.0", "manifests/1.3.0.json"),
       kUnexpected},
      {"array of four", "[1,\"stable\",\"1.4.0\",\"manifests/1.4.0.json\"]",
       "^" + kBadData + " channel pointer: .*5 elements.* at line 1 column [0-9]+$"},
      {"duplicate key",
       "{\"format\":1,\"channel\":\"stable\",\"channel\":\"stable\",\"version\":\"1\","
       "\"manifest\":\"manifests/1.json\",\"manifest_sha256\":\"\"}",
       "^" + kBadData + " channel pointer: duplicate field `channel` at line 1 column [0-9]+$"},
      {"missing key", "{\"format\":1,\"channel\":\"stable\"}",
       "^" + kBadData + " channel pointer: missing field `version` at line 1 column [0-9]+$"},
      {"byte-order mark", "\xEF\xBB\xBF" + pointer_json("stable", "1.4.0", "manifests/1.4.0.json"),
       "^" + kBadData + " channel pointer: .* at line 1 column [0-9]+$"},
      {"format as text", "{\"format\":\"1\"}",
       "^" + kBadData + " channel pointer: .* at line 1 column [0-9]+$"},
      {"empty file", "", "^" + kBadData + " channel pointer: .* at line [0-9]+ column [0-9]+$"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    const std::string got = outcome(fetch_local(c.body));
    // A leading '^' marks an expected value as a regular expression, used where the parser's
    // column number or wording may vary.
    if (c.expected.starts_with('^')) {
      EXPECT_THAT(got, MatchesRegex(c.expected));
    } else {
      EXPECT_EQ(got, c.expected);
    }
  }
}

// Every bad name is refused with a BadData error quoting the name, with a tab written as \t and a
// quote as \", and no request reaches the server. Spaces, slashes, underscores, non-ASCII bytes
// and control characters are refused, while "Beta-2" shows that capitals, digits and hyphens pass.
TEST_F(ChannelPointerTest, RefusesBadChannelNamesBeforeFetching) {
  test::HttpServer http;
  const ReleaseClient over_http = client(http.base_url());
  struct Case {
    std::string name;
    std::string text;
  };
  const Case cases[] = {
      {"", "bad channel name \"\""},
      {"sta ble", "bad channel name \"sta ble\""},
      {"stable/../x", "bad channel name \"stable/../x\""},
      {"beta_2", "bad channel name \"beta_2\""},
      {"st\xC3\xA4"
       "ble",
       "bad channel name \"st\xC3\xA4"
       "ble\""},
      {"tab\there", "bad channel name \"tab\\there\""},
      {"quote\"", "bad channel name \"quote\\\"\""},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(outcome(fetch_channel_pointer(over_http, c.name)), kBadData + " " + c.text);
  }
  EXPECT_EQ(http.request_count(), 0u);

  http.serve("/channels/Beta-2.json", pointer_json("Beta-2", "7", "manifests/7.json"));
  // The same client then fetches normally, which shows the refusals above were decided by the name
  // and not by the server.
  EXPECT_EQ(outcome(fetch_channel_pointer(over_http, "Beta-2")),
            "ok 1 Beta-2 7 manifests/7.json " + std::string(kSha));
}

// An HTTP 404, a missing file and a missing root folder all give NoRelease, whose text is just the
// channel name. Other HTTP statuses give Fetch, with the pointer's path and the status line.
TEST_F(ChannelPointerTest, MissingPointerIsNoRelease) {
  test::HttpServer http;
  http.serve_status("/channels/busy.json", 503);
  http.serve_status("/channels/broken.json", 500);
  // The trailing slash on the base does not change the path requested.
  const ReleaseClient over_http = client(http.base_url() + "/");
  const ReleaseClient local = client(dir_.path().string());
  const ReleaseClient no_folder = client((dir_ / "absent").string());

  const std::string no_release =
      "error " + std::to_string(static_cast<int>(CoreError::Kind::NoRelease)) + " stable";
  const std::string fetch = "error " + std::to_string(static_cast<int>(CoreError::Kind::Fetch));
  EXPECT_EQ(outcome(fetch_channel_pointer(over_http, "stable")), no_release);
  EXPECT_EQ(outcome(fetch_channel_pointer(local, "stable")), no_release);
  EXPECT_EQ(outcome(fetch_channel_pointer(no_folder, "stable")), no_release);
  EXPECT_EQ(fetch_channel_pointer(local, "stable").error().message(),
            "no release has been published on stable yet");
  EXPECT_EQ(outcome(fetch_channel_pointer(over_http, "busy")),
            fetch + " channels/busy.json: HTTP 503 Service Unavailable");
  EXPECT_EQ(outcome(fetch_channel_pointer(over_http, "broken")),
            fetch + " channels/broken.json: HTTP 500 Internal Server Error");
}

}  // namespace
}  // namespace kvx
