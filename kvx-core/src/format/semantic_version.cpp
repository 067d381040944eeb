/*
 * Parses launcher versions of the form major.minor.patch, optionally followed by "-pre-release"
 * and "+build" parts, and orders two parsed versions. Build identifiers are only checked and then
 * dropped, so versions differing only in build compare equal. Pre-release identifiers are kept as
 * text and compared when versions are: numeric ones by value, others by byte order, with numeric
 * ones first. Numeric core parts and numeric pre-release identifiers may not have leading zeros.
 */
#include "kvx/semantic_version.hpp"

#include <algorithm>
#include <charconv>

namespace kvx {
namespace {

bool all_digits(std::string_view s) {
  return !s.empty() && std::all_of(s.begin(), s.end(), [](char c) { return c >= '0' && c <= '9'; });
}

// A numeric part without leading zeros that fits 64 bits.
std::optional<std::uint64_t> number(std::string_view s) {
  // "0" passes and "01" does not. from_chars reports out of range above 2^64 - 1, so
  // "18446744073709551616" is refused.
  if (!all_digits(s) || (s.size() > 1 && s[0] == '0')) return std::nullopt;
  std::uint64_t value = 0;
  auto [end, ec] = std::from_chars(s.data(), s.data() + s.size(), value);
  if (ec != std::errc() || end != s.data() + s.size()) return std::nullopt;
  return value;
}

bool identifier_chars(std::string_view s) {
  return !s.empty() && std::all_of(s.begin(), s.end(), [](char c) {
    return (c >= '0' && c <= '9') || (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || c == '-';
  });
}

std::vector<std::string_view> split(std::string_view s, char sep) {
  std::vector<std::string_view> parts;
  // Empty parts are kept: "1..2" gives "1", "", "2", and an empty text gives one empty part, which
  // the callers' checks reject.
  for (std::size_t at; (at = s.find(sep)) != std::string_view::npos; s.remove_prefix(at + 1)) {
    parts.push_back(s.substr(0, at));
  }
  parts.push_back(s);
  return parts;
}

int compare_identifiers(const std::string& a, const std::string& b) {
  const bool a_num = all_digits(a), b_num = all_digits(b);
  if (a_num && b_num) {
    // Leading zeros are refused at parse time, so a longer digit string is the larger number, and
    // at equal length byte order is numeric order: "9" < "10" by size.
    if (a.size() != b.size()) return a.size() < b.size() ? -1 : 1;
    return a.compare(b) < 0 ? -1 : (a == b ? 0 : 1);
  }
  if (a_num != b_num) return a_num ? -1 : 1;  // numeric identifiers sort first
  return a.compare(b) < 0 ? -1 : (a == b ? 0 : 1);
}

}  // namespace

std::optional<LauncherVersion> parse_launcher_version(std::string_view text) {
  // The build part is cut off first, so a '-' inside it is not taken for a pre-release:
  // "1.0.0+build-5" keeps no pre-release.
  if (std::size_t plus = text.find('+'); plus != std::string_view::npos) {
    for (std::string_view id : split(text.substr(plus + 1), '.')) {
      if (!identifier_chars(id)) return std::nullopt;
    }
    text = text.substr(0, plus);
  }
  LauncherVersion v;
  // The first '-' starts the pre-release, and later dashes belong to its identifiers: "1.0.0-rc-1"
  // gives the one identifier "rc-1".
  if (std::size_t dash = text.find('-'); dash != std::string_view::npos) {
    for (std::string_view id : split(text.substr(dash + 1), '.')) {
      if (!identifier_chars(id) || (all_digits(id) && id.size() > 1 && id[0] == '0')) {
        return std::nullopt;
      }
      v.pre_release.emplace_back(id);
    }
    text = text.substr(0, dash);
  }
  std::vector<std::string_view> core = split(text, '.');
  if (core.size() != 3) return std::nullopt;
  auto major = number(core[0]), minor = number(core[1]), patch = number(core[2]);
  if (!major || !minor || !patch) return std::nullopt;
  v.major = *major;
  v.minor = *minor;
  v.patch = *patch;
  return v;
}

int compare_versions(const LauncherVersion& a, const LauncherVersion& b) {
  for (auto [x, y] : {std::pair{a.major, b.major}, {a.minor, b.minor}, {a.patch, b.patch}}) {
    if (x != y) return x < y ? -1 : 1;
  }
  // A version without a pre-release ranks above one with it: 1.0.0 > 1.0.0-rc.1.
  if (a.pre_release.empty() || b.pre_release.empty()) {
    if (a.pre_release.empty() == b.pre_release.empty()) return 0;
    return a.pre_release.empty() ? 1 : -1;
  }
  const std::size_t n = std::min(a.pre_release.size(), b.pre_release.size());
  for (std::size_t i = 0; i < n; ++i) {
    if (int c = compare_identifiers(a.pre_release[i], b.pre_release[i]); c != 0) return c;
  }
  if (a.pre_release.size() == b.pre_release.size()) return 0;
  // When every shared identifier is equal, the longer list is greater: 1.0.0-alpha <
  // 1.0.0-alpha.1.
  return a.pre_release.size() < b.pre_release.size() ? -1 : 1;
}

}  // namespace kvx
