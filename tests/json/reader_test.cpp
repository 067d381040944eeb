/*
 * Tests the JSON reader, which fills plain structs described by `Record` specializations listing
 * each member as `field` or `optional_field`. `read<T>` takes either an object keyed by those
 * names or, unless `array_form` is false, an array holding them in list order. Unknown object keys
 * are skipped with whatever they hold. A repeated map key keeps its last value, but a repeated
 * record field is an error. Each failure is a `BadData` error whose text ends with the line and
 * column, and the error cases run as one parameterized suite.
 */
#include "kvx/json_reader.hpp"

#include <gtest/gtest.h>

#include <limits>
#include <string>
#include <unordered_map>

#include "support/case_name.hpp"

namespace {

using kvx::json::u128;

// Used both as a nested record and as list elements; the defaulted equality lets `EXPECT_EQ`
// compare whole values.
struct Inner {
  uint64_t n = 0;
  std::string s;
  bool operator==(const Inner&) const = default;
};

// Covers each kind of field the reader fills. Only `maybe` and `tags` are optional, so the other
// six must appear in the object form.
struct Doc {
  uint32_t a = 0;
  uint64_t b = 0;
  u128 c = 0;
  std::string text;
  std::optional<std::string> maybe;
  std::map<std::string, std::string> tags;
  std::vector<Inner> list;
  Inner inner;
};

// Object form only, with an unordered map of records.
struct Settings {
  std::optional<std::string> dir;
  std::unordered_map<std::string, Inner> entries;
};

// An optional field before a required one, and one at the end.
struct Tail {
  uint32_t x = 0;
  // An absent optional field keeps this initializer, which the positional tests check for.
  std::string middle = "default";
  uint32_t y = 0;
  std::string last = "default";
};

}  // namespace

template <>
struct kvx::json::Record<Inner> {
  static constexpr std::string_view name = "Inner";
  // Declaration order fixes the array form as `[n, s]`.
  static constexpr FieldInfo fields[] = {field<&Inner::n>("n"), field<&Inner::s>("s")};
};

template <>
struct kvx::json::Record<Doc> {
  static constexpr std::string_view name = "Doc";
  // Eight entries, so the array form holds eight elements; the length errors below quote this
  // count.
  static constexpr FieldInfo fields[] = {
      field<&Doc::a>("a"),
      field<&Doc::b>("b"),
      field<&Doc::c>("c"),
      field<&Doc::text>("text"),
      optional_field<&Doc::maybe>("maybe"),
      optional_field<&Doc::tags>("tags"),
      field<&Doc::list>("list"),
      field<&Doc::inner>("inner"),
  };
};

template <>
struct kvx::json::Record<Settings> {
  static constexpr std::string_view name = "Settings";
  static constexpr FieldInfo fields[] = {
      optional_field<&Settings::dir>("dir"),
      optional_field<&Settings::entries>("entries"),
  };
  // With this flag false, an array for `Settings` is refused as "invalid type: sequence".
  static constexpr bool array_form = false;
};

template <>
struct kvx::json::Record<Tail> {
  static constexpr std::string_view name = "Tail";
  static constexpr FieldInfo fields[] = {
      field<&Tail::x>("x"),
      optional_field<&Tail::middle>("middle"),
      field<&Tail::y>("y"),
      optional_field<&Tail::last>("last"),
  };
};

namespace {

// Mixes an unknown key with nested values of every JSON type, the maximum of each integer width,
// escapes including a surrogate pair, null for an optional, a repeated map key, both forms of
// `Inner` in one list, and an object with an extra key.
constexpr const char* kFull = R"({
  "unknown": {"deep": [1, -2.5e3, true, null, {"x": "\u00e9"}]},
  "a": 4294967295, "b": 18446744073709551615,
  "c": 340282366920938463463374607431768211455,
  "text": "line\nquote\" \u00e9 \ud83d\ude00",
  "maybe": null,
  "tags": {"k": "1", "z": "2", "k": "3"},
  "list": [{"s": "x", "n": 1}, [2, "y"]],
  "inner": {"n": 0, "s": "", "more": []}
})";

TEST(JsonReader, ReadsObjectFormWithEveryFieldKind) {
  auto doc = kvx::json::read<Doc>(kFull);
  ASSERT_TRUE(doc) << doc.error().text();
  EXPECT_EQ(doc->a, std::numeric_limits<uint32_t>::max());
  EXPECT_EQ(doc->b, std::numeric_limits<uint64_t>::max());
  // `~u128{0}` has all 128 bits set, matching the 39-digit value in `kFull`.
  EXPECT_TRUE(doc->c == ~u128{0});
  EXPECT_EQ(doc->text, "line\nquote\" \xC3\xA9 \xF0\x9F\x98\x80");
  EXPECT_EQ(doc->maybe, std::nullopt);
  // A repeated map key replaces the earlier value.
  EXPECT_EQ(doc->tags, (std::map<std::string, std::string>{{"k", "3"}, {"z", "2"}}));
  // The first element is an object with its keys out of declared order, and the second is the
  // positional `[n, s]` form; both yield an `Inner`.
  EXPECT_EQ(doc->list, (std::vector<Inner>{{1, "x"}, {2, "y"}}));
  EXPECT_EQ(doc->inner, (Inner{0, ""}));
}

TEST(JsonReader, ArrayFormIsPositional) {
  // Positions follow `Record<Doc>`: 7 goes to a, 8 to b, 9 to c, "t" to text, "m" to maybe, `{}`
  // to tags, `[]` to list and `[1, "s"]` to inner.
  auto doc = kvx::json::read<Doc>(R"([7, 8, 9, "t", "m", {}, [], [1, "s"]])");
  ASSERT_TRUE(doc) << doc.error().text();
  EXPECT_EQ(doc->a, 7u);
  EXPECT_EQ(doc->maybe, "m");
  EXPECT_TRUE(doc->tags.empty());
  EXPECT_EQ(doc->inner, (Inner{1, "s"}));

  // Optional fields past the end of a shorter array keep their defaults...
  auto tail = kvx::json::read<Tail>("[1, \"m\", 2]");
  ASSERT_TRUE(tail) << tail.error().text();
  // `[1, "m", 2]` fills x, middle and y; `last` is the trailing optional, so it is left out.
  EXPECT_EQ(tail->last, "default");
  // ...but the required fields after them are then missing.
  EXPECT_EQ(kvx::json::read<Tail>("[1]").error().text(),
            "invalid length 1, expected struct Tail with 4 elements at line 1 column 3");
}

TEST(JsonReader, OptionalFieldsAndNull) {
  // The unknown key `other` is skipped, and `dir`, never seen, stays empty.
  auto absent = kvx::json::read<Settings>(R"({"other": [null]})");
  ASSERT_TRUE(absent);
  EXPECT_EQ(absent->dir, std::nullopt);
  // In the raw JSON text `\\` is an escape for one backslash, so both sides hold a single
  // backslash.
  auto text = kvx::json::read<Settings>(R"({"dir": "C:\\Games"})");
  ASSERT_TRUE(text);
  EXPECT_EQ(text->dir, "C:\\Games");
  // Map values may take either record form, and the second `"p"` replaces the first.
  auto map = kvx::json::read<Settings>(
      R"({"entries": {"p": [1, "a"], "q": {"n": 2, "s": "b"}, "p": [3, "c"]}})");
  ASSERT_TRUE(map) << map.error().text();
  EXPECT_EQ(map->entries,
            (std::unordered_map<std::string, Inner>{{"p", {3, "c"}}, {"q", {2, "b"}}}));
}

// Long strings and escapes arrive in parts; the reader must join them.
TEST(JsonReader, JoinsStringsGivenInParts) {
  const std::string long_text(100000, 'x');
  const std::string escaped_key = R"(\u0074\u0065xt)";  // "text"
  // The text holds 100000 plain bytes followed by an escaped newline. Inner's string opens with an
  // escape followed by 70000 plain bytes. Together they check joining in both directions, plain
  // then escape and escape then plain.
  std::string input = R"({"a":1,"b":2,"c":3,")" + escaped_key + R"(":")" + long_text +
                      R"(\n","list":[],"inner":[1,"\u00e9)" + std::string(70000, 'y') + R"("]})";
  auto doc = kvx::json::read<Doc>(input);
  ASSERT_TRUE(doc) << doc.error().text();
  EXPECT_EQ(doc->text, long_text + "\n");
  EXPECT_EQ(doc->inner.s, "\xC3\xA9" + std::string(70000, 'y'));
}

// One failing input: `name` labels the test instance and `error` is the exact message expected.
struct Case {
  const char* name;
  std::string input;
  std::string error;  // the full error text
  // Lets gtest show the input text when a case fails.
  friend void PrintTo(const Case& c, std::ostream* os) { *os << c.input; }
};

class JsonReaderError : public testing::TestWithParam<Case> {};

// Each input is read as a `Doc`, so the messages name `struct Doc` and its field types.
TEST_P(JsonReaderError, FailsWithDescriptionAndPosition) {
  auto result = kvx::json::read<Doc>(GetParam().input);
  ASSERT_FALSE(result) << GetParam().input;
  EXPECT_EQ(result.error().kind(), kvx::CoreError::Kind::BadData);
  EXPECT_EQ(result.error().text(), GetParam().error);
}

// The required fields after a, b and c, each at its smallest accepted value, so tests can vary
// only the start of the document and its surroundings.
constexpr const char* kRest = R"("text":"","list":[],"inner":[0,""])";

INSTANTIATE_TEST_SUITE_P(
    Cases, JsonReaderError,
    testing::Values(
        // Record shape.
        Case{"duplicate_field", R"({"a":1,"a":2})", "duplicate field `a` at line 1 column 10"},
        Case{"missing_field", "{\"a\":1,\n \"b\":2}", "missing field `c` at line 2 column 7"},
        Case{"array_too_long", "[1,2,3,\"t\",null,{},[],[0,\"\"],9]",
             "invalid length 9, expected struct Doc with 8 elements at line 1 column 30"},
        Case{"array_too_short", "[1,2,3,\"t\"]",
             "invalid length 4, expected struct Doc with 8 elements at line 1 column 11"},
        Case{"string_for_record", R"("doc")",
             "invalid type: string \"doc\", expected struct Doc at line 1 column 5"},
        Case{"map_for_sequence", R"({"a":1,"b":2,"c":3,"text":"","list":{},"inner":[0,""]})",
             "invalid type: map, expected a sequence at line 1 column 37"},
        Case{"null_for_map",
             R"({"a":1,"b":2,"c":3,"text":"","list":[],"inner":[0,""],"tags":null})",
             "invalid type: null, expected a map at line 1 column 62"},
        Case{"null_for_map_value",
             R"({"a":1,"b":2,"c":3,"text":"","list":[],"inner":[0,""],"tags":{"k":null}})",
             "invalid type: null, expected a string at line 1 column 67"},
        Case{"null_for_string", R"({"a":1,"b":2,"c":3,"text":null})",
             "invalid type: null, expected a string at line 1 column 27"},
        Case{"boolean_for_u32", R"({"a":true})",
             "invalid type: boolean `true`, expected u32 at line 1 column 6"},
        // Integers: no sign, fraction or exponent, within the width.
        Case{"negative_u32", R"({"a":-1})",
             "invalid value: integer `-1`, expected u32 at line 1 column 7"},
        Case{"negative_zero", R"({"a":-0})",
             "invalid value: integer `-0`, expected u32 at line 1 column 7"},
        Case{"fraction", R"({"a":1.0})",
             "invalid type: floating point `1.0`, expected u32 at line 1 column 8"},
        Case{"exponent", R"({"a":1e2})",
             "invalid type: floating point `1e2`, expected u32 at line 1 column 8"},
        Case{"u32_overflow", R"({"a":4294967296})",
             "invalid value: integer `4294967296`, expected u32 at line 1 column 15"},
        Case{"u64_overflow", R"({"a":1,"b":18446744073709551616})",
             "invalid value: integer `18446744073709551616`, expected u64 at line 1 column 31"},
        Case{"u128_overflow", R"({"a":1,"b":2,"c":340282366920938463463374607431768211456})",
             "invalid value: integer `340282366920938463463374607431768211456`, expected u128 at "
             "line 1 column 56"},
        Case{"quoted_u128", R"({"a":1,"b":2,"c":"3"})",
             "invalid type: string \"3\", expected u128 at line 1 column 20"},
        Case{"fractional_u128", R"({"a":1,"b":2,"c":3.5})",
             "invalid type: floating point `3.5`, expected u128 at line 1 column 20"},
        Case{"integer_for_string", R"({"a":1,"b":2,"c":3,"text":7})",
             "invalid type: integer `7`, expected a string at line 1 column 27"},
        // Document syntax: the parser's own descriptions.
        Case{"empty_input", "", "incomplete JSON at line 1 column 1"},
        Case{"byte_order_mark", "\xEF\xBB\xBF{}", "syntax error at line 1 column 1"},
        Case{"trailing_text", "[1,2,3,\"t\",null,{},[],[0,\"\"]] x",
             "extra data at line 1 column 31"},
        Case{"form_feed_before_value", "\f{\"a\":1}", "syntax error at line 1 column 1"},
        Case{"invalid_utf8_byte", "{\"a\":1,\"text\":\"\xFF\"}",
             "syntax error at line 1 column 16"},
        Case{"lone_surrogate_escape", "{\"a\":1,\"text\":\"\\ud800\"}",
             "syntax error at line 1 column 22"},
        Case{"bad_literal", "{\"z\":[tru]}", "syntax error at line 1 column 7"},
        Case{"truncated_utf8", "{\"z\":\"\xC3\"}", "syntax error at line 1 column 7"},
        Case{"trailing_comma", "{\"z\":[1,]}", "syntax error at line 1 column 9"},
        Case{"too_deep",
             std::string("{\"z\":") + std::string(200, '[') + std::string(200, ']') + "}",
             "too deep at line 1 column 133"}),
    kvx::test::CaseName());

TEST(JsonReader, AcceptsOnlyJsonWhitespaceAroundTheValue) {
  EXPECT_TRUE(
      kvx::json::read<Doc>(std::string(" \t\r\n{\"a\":0,\"b\":0,\"c\":0,") + kRest + "} \t\r\n"));
  // `\v` is not one of JSON's four whitespace bytes (space, tab, CR and LF), so the same document
  // followed by it fails, as a leading `\f` does among the error cases.
  EXPECT_FALSE(kvx::json::read<Doc>(std::string("{\"a\":0,\"b\":0,\"c\":0,") + kRest + "}\v"));
}

TEST(JsonReader, ObjectOnlyRecordRefusesArrays) {
  // The refusal is placed at the opening bracket, column 1.
  EXPECT_EQ(kvx::json::read<Settings>("[null]").error().text(),
            "invalid type: sequence, expected struct Settings at line 1 column 1");
  // An optional string field accepts a string or null, and its message says so.
  EXPECT_EQ(kvx::json::read<Settings>(R"({"dir":1})").error().text(),
            "invalid type: integer `1`, expected a string or null at line 1 column 8");
  // A repeat is caught even when the first value was null; column 17 is the closing quote of the
  // second key.
  EXPECT_EQ(kvx::json::read<Settings>(R"({"dir":null,"dir":"x"})").error().text(),
            "duplicate field `dir` at line 1 column 17");
}

}  // namespace
