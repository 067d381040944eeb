#include <cstring>
#include <string>

#include "kvx/error.hpp"

namespace kvx {

std::string os_error_text(int code) {
  char buf[256];
  // GNU strerror_r returns the message, which may not live in buf.
  const char* msg = strerror_r(code, buf, sizeof buf);
  return std::string(msg) + " (os error " + std::to_string(code) + ")";
}

}  // namespace kvx
