// The default window icon, decoded from the PNG carried inside the program.
#pragma once

#include <optional>

#include "kvx/shell/context.hpp"

namespace kvx::config {

// 32-bit RGBA pixels of icons/32x32.png, or nothing when the image cannot be decoded.
std::optional<shell::WindowIcon> load_window_icon();

}  // namespace kvx::config
