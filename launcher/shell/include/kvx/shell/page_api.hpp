// The page API: the user script that defines the global object `kvx` before the page's scripts.
//
//   kvx.core.invoke(name, args = {})        -> Promise of the answer; rejects with the error value
//   kvx.event.listen(name, handler)         -> Promise of an unlisten function; handler({payload})
//   kvx.event.emit(name, payload)
//   kvx.window.onFocusChanged(handler)      -> like listen; handler(focused: boolean)
//   kvx.dialog.open({directory, title, defaultPath}) -> Promise of a path, or null when cancelled
//   kvx.opener.openUrl(url)                 -> Promise of null; rejects when refused or failing
//   kvx.updater.check() / download() / install() / downloadAndInstall()
//
// Every function is a command call ("plugin:<group>|<command>") checked against the grants.
#pragma once

#include <string>
#include <string_view>
#include <vector>

namespace kvx::shell {

// Name of the script message handler that carries page calls (window.webkit.messageHandlers.kvx).
inline constexpr std::string_view kBridgeName = "kvx";
// The event the shell sends to a page when its window gains (true) or loses (false) the focus.
inline constexpr std::string_view kFocusEvent = "kvx:focus";

// The scripts named in `groups` ("core", "dialog", "opener", "updater"), joined in that order.
// An unknown name is skipped. Each plugin group adds itself to the object when it is present.
// Every bridge message of the API carries `secret`; the bridge treats a message without the
// current secret of its page as a call from a remote page.
std::string page_api_script(const std::vector<std::string>& groups, std::string_view secret);

// A fresh secret for one page load: 64 hexadecimal digits from the system's entropy source.
std::string new_page_secret();

}  // namespace kvx::shell
