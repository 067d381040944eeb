// The page files carried inside the program (generated at build time).
#pragma once

#include "kvx/shell/context.hpp"

kvx::shell::AssetTable embedded_page_files();
