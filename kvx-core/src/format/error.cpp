/*
 * Builds the text shown for a CoreError: a fixed lead-in per kind around text_, with the OS error
 * added for file errors.
 */
#include "kvx/error.hpp"

#include <cstdint>

namespace kvx {

std::string CoreError::message() const {
  switch (kind_) {
    case Kind::Fetch: return "network or storage error: " + text_;
    case Kind::NotFound: return "not on the server: " + text_;
    case Kind::NoRelease: return "no release has been published on " + text_ + " yet";
    case Kind::Integrity: return "release check failed: " + text_;
    case Kind::BadData: return "bad release data: " + text_;
    case Kind::File: return "file error at " + text_ + ": " + os_error_;
  }
  return text_;
}

}  // namespace kvx
