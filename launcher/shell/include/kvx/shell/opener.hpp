// The opener: hands an address to the system's handler for it (normally the web browser).
#pragma once

#include <optional>
#include <string>

#include "kvx/result.hpp"

namespace kvx::shell {

// Opens `url` with the default handler of its scheme, or with the program `with` when given.
// Fails with the system's text. No scope check: that is the page's limit, not the
// application's.
Result<void, Failure> open_url(const std::string& url,
                               const std::optional<std::string>& with = std::nullopt);

}  // namespace kvx::shell
