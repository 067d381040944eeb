// New-window requests of a page and the hook that sees them.
#pragma once

#include <functional>
#include <string>

namespace kvx::shell {

// A page asked for a new window: a link or form aimed at one, or a script's window.open, from
// the page or any of its frames.
struct NewWindowRequest {
  std::string url;
  std::string window_label;  // the window whose page asked
};

// Called on the main thread. The shell opens no new window: every request is denied once the
// hook has seen it.
using NewWindowHook = std::function<void(const NewWindowRequest&)>;

}  // namespace kvx::shell
