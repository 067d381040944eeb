// The opener: hands an address to the system's handler for it (normally the web browser).
#pragma once

#include <optional>
#include <string>

namespace kvx::shell {

// Opens `url` with the default handler of its scheme, or with the program `with` when given.
// Returns the failure's text, or nothing on success. No scope check: that is the page's limit,
// not the application's.
std::optional<std::string> open_url(const std::string& url,
                                    const std::optional<std::string>& with = std::nullopt);

}  // namespace kvx::shell
