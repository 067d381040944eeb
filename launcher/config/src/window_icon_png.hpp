// The PNG bytes of the default window icon (icons/32x32.png), embedded at build time.
#pragma once

#include <span>

namespace kvx::config {

std::span<const unsigned char> window_icon_png();

}  // namespace kvx::config
