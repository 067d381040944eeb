// The text of `hashcache.json`: the writer's one form, read through the general JSON reader and,
// in the writer's form, without it.
#pragma once

#include <optional>
#include <string>
#include <string_view>

#include "kvx/state_folder.hpp"

namespace kvx {

// The cache as save_hash_cache writes it: compact JSON, `entries` holding one object a path with
// the members size, mtime_ns and sha256 in that order, in the map's own order.
std::string write_hash_cache_text(const HashCache& cache);

// The cache of `text` when it is exactly in the writer's form: compact, the members in the
// writer's order, strings without escapes, numbers as plain digits. Nothing for any other text,
// valid or not; the general reader decides those. Where it gives a cache, the general reader
// gives the same one.
std::optional<HashCache> read_written_hash_cache(std::string_view text);

// The cache of `text` in any form the general reader takes; nothing where it refuses the text.
std::optional<HashCache> read_hash_cache_json(std::string_view text);

}  // namespace kvx
