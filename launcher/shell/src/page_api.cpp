/*
 * Builds the JavaScript injected into pages. page_api_script joins the scripts of the requested
 * groups and writes the page-load secret from new_page_secret into the core script. Core defines
 * window.kvx: invoke posts {cmd, args, secret} and turns the [ok, value] reply into a value or a
 * throw, and events reach listeners through __deliver. The other groups wrap core.invoke and
 * return early without window.kvx, so core must come before them in groups.
 */
#include "kvx/shell/page_api.hpp"

#include <cstdint>
#include <map>
#include <random>

namespace kvx::shell {
namespace {

// window.kvx: commands (core.invoke), events, window. Replies arrive as JSON text [ok, value].
// Every message carries the page load's secret, which only this closure holds.
constexpr std::string_view kSecretMark = "@SECRET@";
// listen registers its id before the shell answers and removes it if the call is refused. deliver
// walks a copy of the listeners, so a handler that unlistens does not disturb the loop, and one
// that throws is logged without stopping the others. The ready post on DOMContentLoaded is what
// on_page_call uses to mark the window ready.
constexpr std::string_view kCore = R"JS((() => {
  if (window.kvx || !window.webkit || !window.webkit.messageHandlers.kvx) return;
  const secret = '@SECRET@';
  const post = (message) =>
    window.webkit.messageHandlers.kvx.postMessage(JSON.stringify({...message, secret}));
  const invoke = (cmd, args = {}) =>
    post({cmd, args}).then((reply) => {
      const [ok, value] = JSON.parse(reply);
      if (ok) return value;
      throw value;
    });
  const listeners = new Map();
  let nextId = 1;
  const unlisten = (event, eventId) =>
    listeners.delete(eventId) ? invoke('plugin:event|unlisten', {event, eventId}) : Promise.resolve();
  const listen = (event, handler) => {
    const id = nextId++;
    listeners.set(id, {event, handler});
    return invoke('plugin:event|listen', {event, handler: id}).then(
        () => () => unlisten(event, id),
        (error) => {
          listeners.delete(id);
          throw error;
        });
  };
  const deliver = (batch) => {
    for (const [event, payload] of batch) {
      for (const [id, l] of [...listeners]) {
        if (l.event !== event) continue;
        try {
          l.handler({event, id, payload});
        } catch (error) {
          console.error(error);
        }
      }
    }
  };
  const win = (command) => (args = {}) => invoke('plugin:window|' + command, args);
  const api = {
    core: {invoke},
    event: {
      listen,
      unlisten,
      emit: (event, payload = null) => invoke('plugin:event|emit', {event, payload}),
      emitTo: (target, event, payload = null) =>
        invoke('plugin:event|emit_to', {target, event, payload}),
    },
    window: {
      onFocusChanged: (handler) => listen('kvx:focus', (e) => handler(e.payload)),
      title: win('title'),
      isMaximized: win('is_maximized'),
      isFocused: win('is_focused'),
      innerSize: win('inner_size'),
      outerSize: win('outer_size'),
      toggleMaximize: win('internal_toggle_maximize'),
    },
    app: {
      getName: () => invoke('plugin:app|name'),
      getVersion: () => invoke('plugin:app|version'),
      getIdentifier: () => invoke('plugin:app|identifier'),
    },
  };
  Object.defineProperty(api, '__deliver', {value: deliver});
  Object.defineProperty(window, 'kvx', {value: api, enumerable: true});
  document.addEventListener('DOMContentLoaded', () => post({ready: true}), {once: true});
})();
)JS";
// Only the first mark is replaced, so this check keeps that mark from disappearing from the core
// script.
static_assert(kCore.find(kSecretMark) != std::string_view::npos, "the core script holds the mark");

constexpr std::string_view kDialog = R"JS((() => {
  if (!window.kvx) return;
  const {invoke} = window.kvx.core;
  window.kvx.dialog = {
    open: (options = {}) => invoke('plugin:dialog|open', {options}),
    save: (options = {}) => invoke('plugin:dialog|save', {options}),
    message: (message, options = {}) => invoke('plugin:dialog|message', {message, ...options}),
  };
})();
)JS";

constexpr std::string_view kOpener = R"JS((() => {
  if (!window.kvx) return;
  const {invoke} = window.kvx.core;
  window.kvx.opener = {
    openUrl: (url, openWith) => invoke('plugin:opener|open_url', {url, with: openWith}),
    openPath: (path, openWith) => invoke('plugin:opener|open_path', {path, with: openWith}),
    revealItemInDir: (path) => invoke('plugin:opener|reveal_item_in_dir', {path}),
  };
})();
)JS";

constexpr std::string_view kUpdater = R"JS((() => {
  if (!window.kvx) return;
  const {invoke} = window.kvx.core;
  window.kvx.updater = {
    check: (options = {}) => invoke('plugin:updater|check', options),
    download: (options = {}) => invoke('plugin:updater|download', options),
    install: (options = {}) => invoke('plugin:updater|install', options),
    downloadAndInstall: (options = {}) => invoke('plugin:updater|download_and_install', options),
  };
})();
)JS";

}  // namespace

// Unknown group names are skipped. Known ones are appended in the order given, once per
// appearance.
std::string page_api_script(const std::vector<std::string>& groups, std::string_view secret) {
  static const std::map<std::string_view, std::string_view> kScripts = {
      {"core", kCore}, {"dialog", kDialog}, {"opener", kOpener}, {"updater", kUpdater}};
  std::string script;
  for (const std::string& group : groups) {
    if (auto it = kScripts.find(group); it != kScripts.end()) script += it->second;
  }
  // Without "core" in groups there is no mark, and the script carries no secret.
  if (size_t at = script.find(kSecretMark); at != std::string::npos) {
    script.replace(at, kSecretMark.size(), secret);
  }
  return script;
}

// Eight 32-bit draws, each written as eight hex digits from the low nibble up, give 64 characters.
// For example, word 0x1234abcd yields "dcba4321".
std::string new_page_secret() {
  std::random_device random;  // the system's entropy source
  static constexpr char kHex[] = "0123456789abcdef";
  std::string secret;
  for (int i = 0; i < 8; ++i) {
    for (uint32_t word = random(), n = 0; n < 8; ++n, word >>= 4) secret += kHex[word & 15];
  }
  return secret;
}

}  // namespace kvx::shell
