// Wildcard patterns on POSIX.
#include <fnmatch.h>

#include "kvx/platform.hpp"

namespace kvx {

bool matches_wildcard(const std::string& pattern, std::string_view text) {
  return ::fnmatch(pattern.c_str(), std::string(text).c_str(), 0) == 0;
}

}  // namespace kvx
