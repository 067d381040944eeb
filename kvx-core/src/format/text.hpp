// Unicode helpers of the manifest rules.
#pragma once

#include <unicode/umachine.h>

#include <string>
#include <string_view>
#include <vector>

namespace kvx {

// The full Unicode lower-case mapping (root locale, final sigma included) of UTF-8 text.
std::string to_lower_full(std::string_view text);

// The same mapping with buffers reused from call to call.
class LowerCaser {
 public:
  // Valid until the next call.
  std::string_view lower(std::string_view text);

 private:
  std::vector<UChar> utf16_;
  std::vector<UChar> lower_;
  std::string out_;
};

}  // namespace kvx
