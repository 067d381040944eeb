/*
 * Tests the JSON `Writer`, whose calls return the writer so that chained begin, key, value and end
 * calls follow the document's shape. `text()` reads the result, and `take()` is used directly on a
 * temporary writer. Compact style writes no whitespace at all. Pretty style puts each member on
 * its own line, indented two spaces per level, and leaves empty containers as `{}` or `[]`. Also
 * checks `append_quoted` escaping and `to_decimal` for 128-bit values.
 */
#include "kvx/json_writer.hpp"

#include <gtest/gtest.h>

#include "kvx/json_reader.hpp"

namespace {

using kvx::json::Writer;

TEST(JsonWriter, CompactHasNoWhitespace) {
  Writer w;
  w.begin_object().key("entries").begin_object();
  w.key("a").begin_object().key("size").number(uint64_t{18446744073709551615u});
  w.key("mtime_ns").number(~kvx::json::u128{0}).key("sha256").string("ab").end_object();
  w.key("e").begin_array().end_array().end_object().end_object();
  EXPECT_EQ(w.text(),
            R"({"entries":{"a":{"size":18446744073709551615,)"
            R"("mtime_ns":340282366920938463463374607431768211455,"sha256":"ab"},"e":[]}})");
}

TEST(JsonWriter, PrettyIndentsTwoSpaces) {
  EXPECT_EQ(
      Writer(Writer::Style::Pretty).begin_object().key("install_dir").null().end_object().take(),
      "{\n  \"install_dir\": null\n}");
  Writer w(Writer::Style::Pretty);
  w.begin_object().key("a").begin_array().number(uint32_t{1}).number(uint64_t{0}).end_array();
  w.key("b").begin_object().end_object().key("c").string("C:\\x").end_object();
  EXPECT_EQ(w.text(), "{\n  \"a\": [\n    1,\n    0\n  ],\n  \"b\": {},\n  \"c\": \"C:\\\\x\"\n}");
}

// Only the quote, the backslash and bytes below 0x20 are escaped, using the short forms where JSON
// has them. The slash, 0x7f and multibyte UTF-8 pass through unchanged.
TEST(JsonWriter, EscapesOnlyWhatJsonRequires) {
  const struct {
    std::string text, written;
  } cases[] = {
      {"plain", R"("plain")"},
      {"q\"b\\s/", R"("q\"b\\s/")"},
      {"\b\f\n\r\t", R"("\b\f\n\r\t")"},
      {std::string("\0\x01\x1f\x7f", 4), "\"\\u0000\\u0001\\u001f\x7f\""},
      {"\xC3\xA9\xE2\x80\xA8\xF0\x9F\x98\x80", "\"\xC3\xA9\xE2\x80\xA8\xF0\x9F\x98\x80\""},
  };
  for (const auto& c : cases) {
    std::string out;
    kvx::json::append_quoted(out, c.text);
    EXPECT_EQ(out, c.written);
  }
}

TEST(JsonWriter, ToDecimal) {
  EXPECT_EQ(kvx::json::to_decimal(0), "0");
  // 2^64 is one past the largest `uint64_t`, so the digits must come from the full 128-bit value.
  EXPECT_EQ(kvx::json::to_decimal(kvx::json::u128{1} << 64), "18446744073709551616");
}

}  // namespace
