/*
 * Chooses the content base: the KVX_CDN environment value when it is set and valid UTF-8,
 * otherwise the built-in base.
 */
#include "kvx/service/content_base.hpp"

#include <cstdlib>

#include "kvx/build_config.hpp"
#include "kvx/error.hpp"

namespace kvx::service {

std::string cdn_base() {
  const char* value = std::getenv("KVX_CDN");
  if (value && is_utf8(value)) return value;
  return kvx::build::kContentBase;
}

ReleaseClient release_client(LauncherState& state) {
  return ReleaseClient{ContentSource::from_base(cdn_base()), state.release_key,
                       effective_install_dir(state)};
}

}  // namespace kvx::service
