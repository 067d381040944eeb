// What error.hpp declares: the error texts and the UTF-8 rules, which need nothing of the system.
#include "kvx/error.hpp"

#include <cstdint>

namespace kvx {

// Each kind puts a fixed lead-in around text_, and a File error also appends os_error_. A kind_
// outside these cases falls through to text_ alone.
std::string CoreError::message() const {
  switch (kind_) {
    case Kind::Fetch:
      return "network or storage error: " + text_;
    case Kind::NotFound:
      return "not on the server: " + text_;
    case Kind::NoRelease:
      return "no release has been published on " + text_ + " yet";
    case Kind::Integrity:
      return "release check failed: " + text_;
    case Kind::BadData:
      return "bad release data: " + text_;
    case Kind::File:
      return "file error at " + text_ + ": " + os_error_;
  }
  return text_;
}

namespace {

// Length of the valid UTF-8 sequence at s[i], or 0 when it is not valid.
size_t utf8_sequence(std::string_view s, size_t i) {
  auto b = [&](size_t k) { return static_cast<uint8_t>(s[k]); };
  const uint8_t c = b(i);
  if (c < 0x80) return 1;
  size_t len;
  uint32_t min;
  if ((c & 0xE0) == 0xC0) {
    len = 2;
    min = 0x80;
  } else if ((c & 0xF0) == 0xE0) {
    len = 3;
    min = 0x800;
  } else if ((c & 0xF8) == 0xF0) {
    len = 4;
    min = 0x10000;
  } else
    return 0;
  // A sequence cut off by the end of the text counts as invalid, so no byte past the end is read.
  if (i + len > s.size()) return 0;
  // This keeps the payload bits of the lead byte: mask 0x1F for len 2, 0x0F for 3, 0x07 for 4. For
  // "é" (C3 A9), cp = 0x03, then (0x03 << 6) | 0x29 = 0xE9.
  uint32_t cp = c & (0x7F >> len);
  for (size_t k = 1; k < len; ++k) {
    if ((b(i + k) & 0xC0) != 0x80) return 0;
    cp = (cp << 6) | (b(i + k) & 0x3F);
  }
  // This rejects overlong forms (C0 80 gives cp 0 < 0x80), values above U+10FFFF and UTF-16
  // surrogates.
  if (cp < min || cp > 0x10FFFF || (cp >= 0xD800 && cp <= 0xDFFF)) return 0;
  return len;
}

}  // namespace

// An empty text counts as valid.
bool is_utf8(std::string_view bytes) {
  for (size_t i = 0; i < bytes.size();) {
    const size_t n = utf8_sequence(bytes, i);
    if (n == 0) return false;
    i += n;
  }
  return true;
}

std::string display_path(const std::filesystem::path& path) {
  const std::string& s = path.native();
  std::string out;
  out.reserve(s.size());
  for (size_t i = 0; i < s.size();) {
    if (size_t n = utf8_sequence(s, i)) {
      out.append(s, i, n);
      i += n;
    } else {
      // Only one byte is skipped, so a truncated E2 82 gives two replacement characters, because
      // the lone 0x82 is invalid on its own too.
      out += "\xEF\xBF\xBD";
      ++i;
    }
  }
  return out;
}

}  // namespace kvx
