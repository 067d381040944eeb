// A warm check of 100,000 files reads a cache of about 14 MB; the general reader spends most of a
// warm check on it. This reader takes only the writer's own form, which is what the launcher
// finds there, and leaves everything else to the general reader.
#include "hash_cache_text.hpp"

#include <cstdint>
#include <cstring>

namespace kvx {

namespace {

class WrittenCacheReader {
 public:
  explicit WrittenCacheReader(std::string_view text)
      : p_(text.data()), end_(text.data() + text.size()) {}

  bool at_end() const { return p_ == end_; }

  bool literal(std::string_view s) {
    if (static_cast<std::size_t>(end_ - p_) < s.size() || std::memcmp(p_, s.data(), s.size()) != 0)
      return false;
    p_ += s.size();
    return true;
  }

  // The content of a string whose opening quote was read, up to its closing quote. Escapes and
  // control characters are the general reader's; bytes above 0x7F must form valid UTF-8.
  bool string(std::string_view& out) {
    const char* start = p_;
    bool ascii = true;
    for (;;) {
      // Eight bytes at a time while none of them is a quote, a backslash, a control character
      // or a byte above 0x7F.
      constexpr std::uint64_t kOnes = 0x0101010101010101u;
      constexpr std::uint64_t kHigh = 0x8080808080808080u;
      while (end_ - p_ >= 8) {
        std::uint64_t w;
        std::memcpy(&w, p_, 8);
        const std::uint64_t quote = w ^ (kOnes * '"');
        const std::uint64_t backslash = w ^ (kOnes * '\\');
        const std::uint64_t special = ((quote - kOnes) & ~quote) |
                                      ((backslash - kOnes) & ~backslash) | (w - kOnes * 0x20) | w;
        if ((special & kHigh) != 0) break;
        p_ += 8;
      }
      if (p_ == end_) return false;
      const auto c = static_cast<unsigned char>(*p_);
      if (c == '"') break;
      if (c == '\\' || c < 0x20) return false;
      if (c >= 0x80) ascii = false;
      ++p_;
    }
    out = std::string_view(start, static_cast<std::size_t>(p_ - start));
    ++p_;
    return ascii || is_utf8(out);
  }

  // Decimal digits without a leading zero that fit in T; the general reader judges the rest.
  template <class T>
  bool number(T& out) {
    const char* start = p_;
    T value = 0;
    constexpr T kMax = ~T{0};
    while (p_ != end_ && *p_ >= '0' && *p_ <= '9') {
      const auto digit = static_cast<unsigned>(*p_ - '0');
      if (value > kMax / 10 || (value == kMax / 10 && digit > kMax % 10)) return false;
      value = value * 10 + digit;
      ++p_;
    }
    const std::size_t digits = static_cast<std::size_t>(p_ - start);
    if (digits == 0 || (digits > 1 && *start == '0')) return false;
    out = value;
    return true;
  }

 private:
  const char* p_;
  const char* end_;
};

}  // namespace

std::optional<HashCache> read_written_hash_cache(std::string_view text) {
  WrittenCacheReader in(text);
  if (!in.literal(R"({"entries":{)")) return std::nullopt;
  HashCache cache;
  // The smallest entry with a 64-digit digest takes about 100 bytes: no rehash while reading.
  cache.entries.reserve(text.size() / 100);
  if (!in.literal("}")) {
    for (;;) {
      std::string_view path, sha256;
      CacheEntry entry;
      if (!in.literal("\"") || !in.string(path) || !in.literal(R"(:{"size":)") ||
          !in.number(entry.size) || !in.literal(R"(,"mtime_ns":)") || !in.number(entry.mtime_ns) ||
          !in.literal(R"(,"sha256":")") || !in.string(sha256) || !in.literal("}"))
        return std::nullopt;
      entry.sha256.assign(sha256);
      // As in the general reader, a repeated path replaces the earlier entry.
      cache.entries.insert_or_assign(std::string(path), std::move(entry));
      if (in.literal(",")) continue;
      if (in.literal("}")) break;
      return std::nullopt;
    }
  }
  if (!in.literal("}") || !in.at_end()) return std::nullopt;
  return cache;
}

}  // namespace kvx
