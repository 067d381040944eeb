// The text of `hashcache.json`, written and read. A warm check of 100,000 files reads a cache of
// about 14 MB; through the general reader that took most of the check. The fast reader takes only
// the writer's own form, which is what the launcher finds there, and leaves everything else to the
// general reader.
#include "hash_cache_text.hpp"

#include <cstdint>
#include <cstring>
#include <functional>
#include <string>

#include "kvx/json_reader.hpp"
#include "kvx/json_writer.hpp"

template <>
struct kvx::json::Record<kvx::CacheEntry> {
  static constexpr std::string_view name = "CacheEntry";
  static constexpr FieldInfo fields[] = {
      field<&CacheEntry::size>("size"),
      field<&CacheEntry::mtime_ns>("mtime_ns"),
      field<&CacheEntry::sha256>("sha256"),
  };
};

template <>
struct kvx::json::Record<kvx::HashCache> {
  static constexpr std::string_view name = "HashCache";
  static constexpr FieldInfo fields[] = {field<&HashCache::entries>("entries")};
};

namespace kvx {

std::string write_hash_cache_text(const HashCache& cache) {
  json::Writer out(json::Writer::Style::Compact);
  // A path, a 64-digit digest, two numbers and the member names: about 140 bytes an entry.
  out.reserve(32 + cache.entries.size() * 160);
  out.begin_object().key("entries").begin_object();
  for (const auto& [path, entry] : cache.entries) {
    out.key(path).begin_object();
    out.key("size").number(entry.size);
    out.key("mtime_ns").number(entry.mtime_ns);
    out.key("sha256").string(entry.sha256);
    out.end_object();
  }
  out.end_object().end_object();
  return out.take();
}

std::optional<HashCache> read_hash_cache_json(std::string_view text) {
  auto cache = json::read<HashCache>(text);
  if (!cache) return std::nullopt;
  return std::move(*cache);
}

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
  // The first 19 digits always fit in 64 bits, which spares most numbers the wide arithmetic.
  template <class T>
  bool number(T& out) {
    const char* start = p_;
    std::uint64_t low = 0;
    while (p_ != end_ && p_ - start < 19 && *p_ >= '0' && *p_ <= '9') {
      low = low * 10 + static_cast<unsigned>(*p_ - '0');
      ++p_;
    }
    T value = low;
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
  // A text that cannot be the writer's is left at once, not after building its whole cache.
  if (!in.literal(R"({"entries":{)") || !text.ends_with("}}")) return std::nullopt;
  HashCache cache;
  auto& entries = cache.entries;
  // The smallest entry with a 64-digit digest takes about 100 bytes: no rehash while reading.
  entries.reserve(text.size() / 100);

  // Entries go in by batches. Inserting waits on a cache miss or two for the bucket and the
  // nodes already in it; touching the buckets of a whole batch first lets those misses overlap.
  struct Pending {
    std::string_view path, sha256;
    std::uint64_t size;
    u128 mtime_ns;
  };
  constexpr std::size_t kBatch = 16;
  Pending batch[kBatch];
  std::size_t pending = 0;
  auto flush = [&] {
    const std::hash<std::string_view> hash;
    const std::size_t buckets = entries.bucket_count();
    for (std::size_t i = 0; i < pending; ++i) {
      // std::hash gives a string and its view the same value; a guess at the wrong bucket costs
      // only the touch.
      const std::size_t bucket = hash(batch[i].path) % buckets;
      const auto first = entries.begin(bucket);
      if (first != entries.end(bucket)) __builtin_prefetch(&*first);
    }
    for (std::size_t i = 0; i < pending; ++i) {
      const Pending& e = batch[i];
      // As in the general reader, a repeated path replaces the earlier entry.
      entries.insert_or_assign(std::string(e.path),
                               CacheEntry{e.size, e.mtime_ns, std::string(e.sha256)});
    }
    pending = 0;
  };

  if (!in.literal("}")) {
    for (;;) {
      Pending& e = batch[pending];
      if (!in.literal("\"") || !in.string(e.path) || !in.literal(R"(:{"size":)") ||
          !in.number(e.size) || !in.literal(R"(,"mtime_ns":)") || !in.number(e.mtime_ns) ||
          !in.literal(R"(,"sha256":")") || !in.string(e.sha256) || !in.literal("}"))
        return std::nullopt;
      if (++pending == kBatch) flush();
      if (in.literal(",")) continue;
      if (in.literal("}")) break;
      return std::nullopt;
    }
  }
  if (!in.literal("}") || !in.at_end()) return std::nullopt;
  flush();
  return cache;
}

}  // namespace kvx
