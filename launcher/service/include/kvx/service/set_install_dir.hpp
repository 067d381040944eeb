// `set_install_dir`: the folder the user chose becomes the install folder.
#pragma once

#include <string>
#include <string_view>

#include "kvx/service/launcher_state.hpp"
#include "kvx/service/reply.hpp"

namespace kvx::service {

// `chosen` with the product folder name appended as one more component: '/' goes between them
// unless `chosen` is empty or already ends with '/'. Nothing else about `chosen` is tested.
std::string install_dir_for(std::string_view chosen);

// Makes the folder the user chose (plus the product folder name) the install folder, saves the
// settings and drops the release verified for the old folder. Takes the single-operation flag.
Reply set_install_dir(LauncherState& state, std::string_view path);

}  // namespace kvx::service
