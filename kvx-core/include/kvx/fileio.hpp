// Whole-file reads and writes: the one place where the core and the service write files.
#pragma once

#include <filesystem>
#include <string>
#include <string_view>

#include "kvx/error.hpp"

namespace kvx {

// The whole content of `path` (opened through `InputFile`). Errors name `path`.
Result<std::string> read_whole(const std::filesystem::path& path);

// Creates or truncates `path` and writes `bytes`. Not atomic: an interrupted write leaves a
// damaged file. Errors name `path`.
Status write_whole(const std::filesystem::path& path, std::string_view bytes);

// Replaces `path` with `bytes` atomically: writes a temporary file in the same folder, flushes it
// to disk and renames it over `path`, so a crash or a full disk leaves the old file whole. The
// temporary is removed on failure. The folder must exist. Errors name `path`.
Status replace_via_temp(const std::filesystem::path& path, std::string_view bytes);

}  // namespace kvx
