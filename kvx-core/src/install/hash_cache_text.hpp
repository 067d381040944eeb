// The text of `hashcache.json`: through the general JSON reader, and in the form save_hash_cache
// writes it without that reader.
#pragma once

#include <optional>
#include <string_view>

#include "kvx/state_folder.hpp"

namespace kvx {

// The cache of `text` when it is exactly in the writer's form: compact, the members in the
// writer's order, strings without escapes, numbers as plain digits. Nothing for any other text,
// valid or not; the general reader decides those. Where it gives a cache, the general reader
// gives the same one.
std::optional<HashCache> read_written_hash_cache(std::string_view text);

// The cache of `text` in any form the general reader takes; nothing where it refuses the text.
std::optional<HashCache> read_hash_cache_json(std::string_view text);

}  // namespace kvx
