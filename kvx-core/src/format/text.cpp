/*
 * Unicode helpers built on ICU: full lower-casing of UTF-8 text and a quoted, escaped form of a
 * text for messages. LowerCaser keeps its three buffers between calls, and the view it returns
 * points into out_, so the next call overwrites it. to_lower_full copies the result out of a
 * temporary LowerCaser. quoted_form passes printable text through as its own bytes and shows
 * controls, unprintable characters, combining marks and ill-formed bytes in escaped or replaced
 * form.
 */
#include "text.hpp"

#include <unicode/uchar.h>
#include <unicode/ustring.h>
#include <unicode/utf8.h>

#include <algorithm>
#include <vector>

#include "kvx/format.hpp"

namespace kvx {

std::string_view LowerCaser::lower(std::string_view text) {
  // Fast path, exact: ASCII lower-cases to ASCII under the full mapping too.
  if (std::none_of(text.begin(), text.end(), [](char c) { return (c & 0x80) != 0; })) {
    // For example, "ReadMe.TXT" becomes "readme.txt" with no ICU call.
    out_.assign(text);
    for (char& c : out_)
      if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
    return out_;
  }
  UErrorCode status = U_ZERO_ERROR;
  int32_t utf16_len = 0;
  utf16_.resize(text.size() + 1);  // never more UTF-16 units than UTF-8 bytes
  // Ill-formed UTF-8 is not an error here; each bad sequence becomes U+FFFD.
  u_strFromUTF8WithSub(utf16_.data(), static_cast<int32_t>(utf16_.size()), &utf16_len, text.data(),
                       static_cast<int32_t>(text.size()), 0xFFFD, nullptr, &status);
  // Lower-casing may lengthen the text (U+0130 becomes two code units).
  lower_.resize(static_cast<size_t>(utf16_len) * 2 + 1);
  status = U_ZERO_ERROR;
  // The empty locale selects ICU's root rules, with no language-specific casing.
  int32_t lower_len = u_strToLower(lower_.data(), static_cast<int32_t>(lower_.size()),
                                   utf16_.data(), utf16_len, "", &status);
  // If doubling the length was not enough, the first call reported the exact length, and the
  // second call uses it.
  if (status == U_BUFFER_OVERFLOW_ERROR) {
    lower_.resize(static_cast<size_t>(lower_len) + 1);
    status = U_ZERO_ERROR;
    lower_len = u_strToLower(lower_.data(), static_cast<int32_t>(lower_.size()), utf16_.data(),
                             utf16_len, "", &status);
  }
  // A surrogate pair is two units and four UTF-8 bytes, which is within this bound too.
  out_.resize(static_cast<size_t>(lower_len) * 3);  // at most 3 UTF-8 bytes per UTF-16 unit
  int32_t out_len = 0;
  status = U_ZERO_ERROR;
  u_strToUTF8(out_.data(), static_cast<int32_t>(out_.size()), &out_len, lower_.data(), lower_len,
              &status);
  out_.resize(static_cast<size_t>(out_len));
  return out_;
}

std::string to_lower_full(std::string_view text) {
  return std::string(LowerCaser().lower(text));
}

std::string quoted_form(std::string_view text) {
  static constexpr char kHex[] = "0123456789abcdef";
  std::string out = "\"";
  const auto* bytes = reinterpret_cast<const uint8_t*>(text.data());
  const int32_t length = static_cast<int32_t>(text.size());
  for (int32_t i = 0; i < length;) {
    // The start is kept so that a printable character can be copied as its original bytes.
    const int32_t start = i;
    UChar32 c;
    U8_NEXT(bytes, i, length, c);
    // U8_NEXT yields a negative value for an ill-formed sequence and steps past it, giving one
    // replacement per bad sequence.
    if (c < 0) {  // invalid UTF-8 shows as the replacement character
      out += "\xEF\xBF\xBD";
      continue;
    }
    switch (c) {
      case '\\':
        out += "\\\\";
        continue;
      case '"':
        out += "\\\"";
        continue;
      case '\t':
        out += "\\t";
        continue;
      case '\r':
        out += "\\r";
        continue;
      case '\n':
        out += "\\n";
        continue;
      case 0:
        out += "\\0";
        continue;
      default:
        break;
    }
    if (u_iscntrl(c) || !u_isprint(c) || u_hasBinaryProperty(c, UCHAR_GRAPHEME_EXTEND)) {
      out += "\\u{";
      std::string digits;
      // Hex digits without leading zeros, built most significant first: 0x7F gives "7f". NUL never
      // gets here, because it is caught above as "\0".
      for (uint32_t v = static_cast<uint32_t>(c); v != 0 || digits.empty(); v >>= 4)
        digits.insert(digits.begin(), kHex[v & 0xF]);
      out += digits;
      out += '}';
    } else {
      out.append(text.substr(static_cast<size_t>(start), static_cast<size_t>(i - start)));
    }
  }
  out += '"';
  return out;
}

}  // namespace kvx
