/*
 * Builds JSON text into a string. The free functions quote strings and print 128-bit integers, and
 * Writer adds values through chained calls, keeping one flag per open container that records
 * whether it holds an item yet. That flag decides commas and, in pretty style, newlines and
 * indentation of two spaces per level. Callers must balance each begin with an end and follow each
 * key with exactly one value.
 */
#include "kvx/json_writer.hpp"

#include <charconv>

namespace kvx::json {

void append_quoted(std::string& out, std::string_view text) {
  static constexpr char kHex[] = "0123456789abcdef";
  out += '"';
  size_t run = 0;  // start of the bytes not yet copied
  for (size_t i = 0; i < text.size(); ++i) {
    const unsigned char c = static_cast<unsigned char>(text[i]);
    // Bytes 0x80 and up pass through unchanged, so UTF-8 is copied as it is. Only quotes,
    // backslashes and control bytes break the run.
    if (c >= 0x20 && c != '"' && c != '\\') continue;
    out.append(text, run, i - run);
    run = i + 1;
    switch (c) {
      case '"':
        out += "\\\"";
        break;
      case '\\':
        out += "\\\\";
        break;
      case '\b':
        out += "\\b";
        break;
      case '\f':
        out += "\\f";
        break;
      case '\n':
        out += "\\n";
        break;
      case '\r':
        out += "\\r";
        break;
      case '\t':
        out += "\\t";
        break;
      default:
        out += "\\u00";
        out += kHex[c >> 4];
        out += kHex[c & 0xF];
    }
  }
  out.append(text, run, text.size() - run);
  out += '"';
}

std::string to_decimal(u128 value) {
  char buf[40];  // 2^128 - 1 has 39 digits
  char* p = buf + sizeof buf;
  // Digits are written backwards from the buffer's end; do-while makes zero give "0".
  do {
    *--p = static_cast<char>('0' + static_cast<int>(value % 10));
    value /= 10;
  } while (value != 0);
  return std::string(p, buf + sizeof buf);
}

void Writer::newline_indent() {
  out_ += '\n';
  out_.append(2 * has_items_.size(), ' ');
}

void Writer::before_value() {
  // A value right after its key takes no comma or newline.
  if (after_key_) {
    after_key_ = false;
    return;
  }
  if (has_items_.empty()) return;
  if (has_items_.back()) out_ += ',';
  has_items_.back() = true;
  if (style_ == Style::Pretty) newline_indent();
}

void Writer::close(char bracket) {
  const bool had_items = has_items_.back();
  has_items_.pop_back();
  // An empty container closes on its own line, as "{}" or "[]".
  if (style_ == Style::Pretty && had_items) newline_indent();
  out_ += bracket;
}

Writer& Writer::begin_object() {
  before_value();
  out_ += '{';
  has_items_.push_back(false);
  return *this;
}

Writer& Writer::end_object() {
  close('}');
  return *this;
}

Writer& Writer::begin_array() {
  before_value();
  out_ += '[';
  has_items_.push_back(false);
  return *this;
}

Writer& Writer::end_array() {
  close(']');
  return *this;
}

Writer& Writer::key(std::string_view name) {
  before_value();
  append_quoted(out_, name);
  out_ += style_ == Style::Pretty ? ": " : ":";
  after_key_ = true;
  return *this;
}

Writer& Writer::string(std::string_view text) {
  before_value();
  append_quoted(out_, text);
  return *this;
}

Writer& Writer::number(uint64_t value) {
  before_value();
  // 20 characters hold the largest uint64, 18446744073709551615.
  char buf[20];
  out_.append(buf, std::to_chars(buf, buf + sizeof buf, value).ptr);
  return *this;
}

Writer& Writer::number(u128 value) {
  before_value();
  out_ += to_decimal(value);
  return *this;
}

Writer& Writer::null() {
  before_value();
  out_ += "null";
  return *this;
}

}  // namespace kvx::json
