// Page files: decompressing the embedded brotli bytes and the headers they are served with.
#pragma once

#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "kvx/shell/context.hpp"

namespace kvx::shell {

// The decompressed bytes, or nothing when `compressed` is not a complete brotli stream.
std::optional<std::string> brotli_decompress(std::string_view compressed);

struct PageFile {
  std::string body;
  std::vector<std::pair<std::string, std::string>> headers;  // name, value
};

// The page file at `path` ("/index.html"), with Content-Type and Content-Security-Policy; nothing
// when the table has no such file or its bytes are damaged.
std::optional<PageFile> serve_page_file(const AssetTable& assets, std::string_view csp,
                                        std::string_view path);

}  // namespace kvx::shell
