// Unicode helpers of the manifest rules.
#pragma once

#include <unicode/umachine.h>

#include <string>
#include <string_view>
#include <vector>

#include "kvx/format.hpp"

namespace kvx {

// to_lower_full (kvx/format.hpp) with buffers reused from call to call.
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
