// Paths handed to the system. Its calls take C strings, which end at the first NUL: a path that
// holds one would name another file than meant ("before" for "before\0after"), so the platform
// refuses such a path before the system sees it.
#pragma once

#include <filesystem>

#include "kvx/platform.hpp"

namespace kvx {

inline bool holds_nul(const std::filesystem::path& path) {
  return path.native().find(std::filesystem::path::value_type{}) !=
         std::filesystem::path::string_type::npos;
}

// Success, or the `File` error of an invalid argument naming `path` when it holds NUL.
Status refuse_nul(const std::filesystem::path& path);

}  // namespace kvx
