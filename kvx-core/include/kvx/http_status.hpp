// Standard reason phrases of HTTP status codes.
#pragma once

#include <string>
#include <string_view>

namespace kvx {

// "Not Found" for 404; "<unknown status code>" for a number without a standard phrase.
std::string_view reason_phrase(long status);

// "HTTP <status> <reason phrase>", as failures show a refused answer.
std::string http_status_text(long status);

}  // namespace kvx
