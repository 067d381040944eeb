// A small JSON writer: compact output, or pretty output indented by two spaces, with exact
// unsigned integers up to 128 bits.
//
//   kvx::json::Writer w(kvx::json::Writer::Style::Pretty);
//   w.begin_object().key("install_dir").null().end_object();
//   std::string text = w.take();   // "{\n  \"install_dir\": null\n}"
//
// The caller keeps the calls well nested (a key before every member value).
#pragma once

#include <cstdint>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "kvx/integers.hpp"

namespace kvx::json {

using kvx::u128;

class Writer {
 public:
  // Compact: no whitespace at all. Pretty: one member or element per line, two spaces per level,
  // ": " after a key, empty containers as {} and [], no line break at the end.
  enum class Style { Compact, Pretty };

  explicit Writer(Style style = Style::Compact) : style_(style) {}

  Writer& begin_object();
  Writer& end_object();
  Writer& begin_array();
  Writer& end_array();
  Writer& key(std::string_view name);
  Writer& string(std::string_view text);
  Writer& number(uint32_t value) { return number(uint64_t{value}); }
  Writer& number(uint64_t value);
  Writer& number(u128 value);
  Writer& null();

  // Room for `bytes` of output, so a large text is not copied as it grows.
  void reserve(std::size_t bytes) { out_.reserve(bytes); }

  const std::string& text() const { return out_; }
  std::string take() { return std::move(out_); }

 private:
  void before_value();
  void close(char bracket);
  void newline_indent();

  Style style_;
  std::string out_;
  std::vector<bool> has_items_;  // per open container: whether it holds a member yet
  bool after_key_ = false;
};

// Appends `text` as a JSON string: quote and backslash escaped, \b \f \n \r \t, other control
// characters as \u00XX, every other byte unchanged (UTF-8 passes through).
void append_quoted(std::string& out, std::string_view text);

// Plain decimal digits.
std::string to_decimal(u128 value);

}  // namespace kvx::json
