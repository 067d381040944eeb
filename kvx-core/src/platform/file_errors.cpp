// `File` errors from the system's error codes, on every platform.
#include "kvx/platform.hpp"

namespace kvx {

CoreError file_error(const std::filesystem::path& path, std::error_code ec) {
  if (ec.category() == std::system_category() || ec.category() == std::generic_category())
    return CoreError::file(display_path(path), os_error_text(ec.value()));
  return CoreError::file(display_path(path), ec.message());
}

CoreError file_error_errno(const std::filesystem::path& path, int err) {
  return CoreError::file(display_path(path), os_error_text(err));
}

}  // namespace kvx
