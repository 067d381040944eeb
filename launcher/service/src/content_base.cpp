#include "kvx/service/content_base.hpp"

#include <unicode/ustring.h>

#include <cstdlib>
#include <string_view>

#include "kvx/build_config.hpp"

namespace kvx::service {
namespace {

bool is_valid_utf8(std::string_view text) {
  UErrorCode status = U_ZERO_ERROR;
  int32_t length = 0;
  // Preflight only: ICU reports an ill-formed sequence (overlong, surrogate, stray byte).
  u_strFromUTF8(nullptr, 0, &length, text.data(), static_cast<int32_t>(text.size()), &status);
  return status == U_BUFFER_OVERFLOW_ERROR || status == U_STRING_NOT_TERMINATED_WARNING ||
         U_SUCCESS(status);
}

}  // namespace

std::string cdn_base() {
  const char* value = std::getenv("KVX_CDN");
  if (value && is_valid_utf8(value)) return value;
  return kvx::build::kContentBase;
}

ReleaseClient release_client(LauncherState& state) {
  return ReleaseClient{ContentSource::from_base(cdn_base()), state.release_key,
                       effective_install_dir(state)};
}

}  // namespace kvx::service
