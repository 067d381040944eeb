#include <boost/unordered/unordered_flat_set.hpp>

#include <algorithm>
#include <array>
#include <deque>
#include <functional>
#include <string_view>

#include "kvx/format.hpp"
#include "kvx/own_names.hpp"
#include "record_fields.hpp"
#include "text.hpp"

namespace kvx {
namespace {

constexpr std::array<bool, 256> kLowerHexDigit = [] {
  std::array<bool, 256> table{};
  for (char c : std::string_view("0123456789abcdef")) table[static_cast<unsigned char>(c)] = true;
  return table;
}();

bool is_digest_text(std::string_view text) {
  if (text.size() != 64) return false;
  bool ok = true;  // no early exit: the loop stays branch-free
  for (char c : text) ok &= kLowerHexDigit[static_cast<unsigned char>(c)];
  return ok;
}

char fold_ascii(char c) {
  return c >= 'A' && c <= 'Z' ? static_cast<char>(c - 'A' + 'a') : c;
}

// Hash and equality of texts under ASCII case folding. A set keyed by them holds ASCII paths as
// written and other paths fully lower-cased: full lower-casing of ASCII text is ASCII folding, and
// a fully lower-cased text has no ASCII capitals, so equal keys are equal full lower-case forms.
// (This spares a lower-cased copy of every ASCII path.)
struct FoldedHash {
  size_t operator()(std::string_view text) const {
    char local[256];
    std::string large;
    char* folded = local;
    if (text.size() > sizeof local) {
      large.resize(text.size());
      folded = large.data();
    }
    for (size_t i = 0; i < text.size(); ++i) folded[i] = fold_ascii(text[i]);
    return std::hash<std::string_view>{}({folded, text.size()});
  }
};

struct FoldedEqual {
  bool operator()(std::string_view a, std::string_view b) const {
    if (a.size() != b.size()) return false;
    for (size_t i = 0; i < a.size(); ++i)
      if (fold_ascii(a[i]) != fold_ascii(b[i])) return false;
    return true;
  }
};

bool is_ascii(std::string_view text) {
  return std::none_of(text.begin(), text.end(), [](char c) { return (c & 0x80) != 0; });
}

Status unsafe(std::string_view path, std::string_view reason) {
  return CoreError::bad_data("unsafe path " + quoted_form(path) + ": " + std::string(reason));
}

bool is_ascii_letter(char c) {
  return (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z');
}

bool equals_ignoring_ascii_case(std::string_view a, std::string_view b) {
  return FoldedEqual{}(a, b);
}

// Whether `path` names what the launcher keeps in an install folder: its state folder ".kvx"
// (first segment) or a temporary ".<name>.kvx-tmp" (any segment, the short form included). ASCII
// letter case is ignored here; the caller hands non-ASCII paths in full lower case. One release
// installs on file systems that ignore case too.
bool names_launcher_file(std::string_view path) {
  const std::string_view first = path.substr(0, path.find('/'));
  if (equals_ignoring_ascii_case(first, kStateFolderName)) return true;
  for (size_t start = 0;;) {
    const size_t end = std::min(path.find('/', start), path.size());
    const std::string_view segment = path.substr(start, end - start);
    if (segment.size() > 1 + kTemporarySuffix.size() && segment.front() == '.' &&
        equals_ignoring_ascii_case(segment.substr(segment.size() - kTemporarySuffix.size()),
                                   kTemporarySuffix))
      return true;
    if (end == path.size()) return false;
    start = end + 1;
  }
}

}  // namespace

Status check_safe_path(std::string_view path) {
  if (path.empty()) return unsafe(path, "empty");
  if (path.find('\\') != std::string_view::npos) return unsafe(path, "backslash");
  if (path.front() == '/' || (path.size() >= 2 && is_ascii_letter(path[0]) && path[1] == ':'))
    return unsafe(path, "absolute");
  for (size_t start = 0;;) {
    const size_t end = std::min(path.find('/', start), path.size());
    const std::string_view segment = path.substr(start, end - start);
    if (segment.empty() || segment == "." || segment == "..")
      return unsafe(path, "empty, '.' or '..' segment");
    if (end == path.size()) break;
    start = end + 1;
  }
  // Every OS call would cut the name at a NUL, so two paths could name one file.
  if (path.find('\0') != std::string_view::npos) return unsafe(path, "NUL character");
  return {};
}

Result<ChannelPointer> parse_channel_pointer(std::string_view bytes) {
  return json::read<ChannelPointer>(bytes);
}

Result<Manifest> parse_manifest(std::string_view bytes) {
  Result<Manifest> parsed = json::read<Manifest>(bytes);
  if (!parsed) return parsed;
  const Manifest& manifest = *parsed;
  if (manifest.format != 1)
    return CoreError::bad_data("unsupported manifest format " + std::to_string(manifest.format));
  std::deque<std::string> lowered;  // the lower-cased non-ASCII paths the set refers to
  LowerCaser lower_caser;
  boost::unordered_flat_set<std::string_view, FoldedHash, FoldedEqual> seen;
  seen.reserve(manifest.files.size());
  for (const FileEntry& entry : manifest.files) {
    KVX_TRY(check_safe_path(entry.path));
    std::string_view key = entry.path;
    if (!is_ascii(key)) key = lowered.emplace_back(lower_caser.lower(key));
    // Folded as duplicates are: KELVIN SIGN in ".\u212Avx" names the state folder too.
    if (names_launcher_file(key)) KVX_TRY(unsafe(entry.path, "launcher's own name"));
    if (!seen.insert(key).second)
      return CoreError::bad_data("duplicate path (ignoring case): " + entry.path);
    if (!is_digest_text(entry.sha256)) return CoreError::bad_data("bad sha256 for " + entry.path);
    if (entry.enc != "raw" && entry.enc != "zstd")
      return CoreError::bad_data("unknown encoding " + quoted_form(entry.enc) + " for " +
                                 entry.path);
  }
  for (const auto& [platform, program] : manifest.launch) KVX_TRY(check_safe_path(program));
  return parsed;
}

}  // namespace kvx
