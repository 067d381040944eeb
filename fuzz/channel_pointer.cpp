// The channel pointer reader on arbitrary bytes: a clean result or a BadData error.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <string_view>

#include "kvx/format.hpp"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  const std::string_view bytes(reinterpret_cast<const char*>(data), size);
  kvx::Result<kvx::ChannelPointer> pointer = kvx::parse_channel_pointer(bytes);
  if (!pointer) {
    if (pointer.error().kind() != kvx::CoreError::Kind::BadData) std::abort();
    return 0;
  }
  (void)kvx::check_safe_path(pointer->version);
  (void)kvx::quoted_form(pointer->channel);
  return 0;
}
