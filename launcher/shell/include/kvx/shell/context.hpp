// The shell's configuration: plain data that the application configuration fills in and the
// shell reads when it builds windows, serves page files and admits page calls.
#pragma once

#include <cstdint>
#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include <boost/json/object.hpp>

namespace kvx::shell {

// One window record. Every key has the shell's default; sizes are logical pixels.
struct WindowConfig {
  std::string label = "main";
  std::string url = "index.html";  // a path of the embedded page files, or an absolute URL
  bool create = true;              // false: the shell does not create it at start-up
  bool center = false;
  std::string title = "kvx shell";
  std::optional<int> x;
  std::optional<int> y;
  int width = 800;
  int height = 600;
  std::optional<int> min_width;
  std::optional<int> min_height;
  std::optional<int> max_width;
  std::optional<int> max_height;
  bool resizable = true;
  bool maximizable = true;
  bool minimizable = true;
  bool closable = true;
  bool decorations = true;
  bool visible = true;
  bool focus = true;
  bool focusable = true;
  bool fullscreen = false;
  bool maximized = false;
  bool always_on_top = false;
  bool skip_taskbar = false;
  bool zoom_hotkeys_enabled = false;
  bool devtools = false;
  std::optional<std::string> user_agent;
};

struct AppIdentity {
  std::string product_name;
  std::string version;     // "major.minor.patch"
  std::string identifier;  // reverse-domain; names the per-user folders
  std::string description;
};

// The package information, with the version parsed as a semantic version.
struct SemanticVersion {
  std::uint64_t major = 0;
  std::uint64_t minor = 0;
  std::uint64_t patch = 0;
  friend bool operator==(const SemanticVersion&, const SemanticVersion&) = default;
};

struct PackageInfo {
  std::string name;
  SemanticVersion version;
  std::string authors;
  std::string description;
};

// One page file, stored brotli-compressed and decompressed when requested.
struct EmbeddedAsset {
  std::string_view brotli_bytes;
  std::string_view mime_type;  // e.g. "text/html; charset=utf-8"
};

// Keyed by the path from the page folder with a leading "/": "/index.html".
using AssetTable = std::map<std::string, EmbeddedAsset, std::less<>>;

// The default window icon: raw RGBA pixels with their size.
struct WindowIcon {
  std::vector<std::uint8_t> rgba;  // width * height * 4 bytes
  int width = 0;
  int height = 0;
};

// The only execution context a grant names here: a page of the program's own content.
enum class ExecutionContext { Local, Remote };

struct Grant {
  ExecutionContext context = ExecutionContext::Local;
  // Glob patterns over the window label: "main", "set-*", "*".
  std::vector<std::string> window_patterns;
  std::optional<int> scope;  // id in ScopeTable
};

// "plugin:<plugin>|<command>" -> its grants.
using GrantTable = std::map<std::string, std::vector<Grant>, std::less<>>;

// A scope entry: a JSON object {"url": "..."}; an entry matches its address character for
// character.
struct ScopeEntry {
  std::string url;
};

struct CommandScope {
  std::vector<ScopeEntry> allow;
  std::vector<ScopeEntry> deny;
};

using ScopeTable = std::map<int, CommandScope>;

// Everything the shell is built from; read-only once the application is built.
struct Context {
  AppIdentity identity;
  PackageInfo package;
  std::vector<WindowConfig> windows;
  // Sent as Content-Security-Policy with every page file. The command bridge is a WebKit script
  // message handler, which no directive governs: connect-src needs no source for it ('none').
  std::string csp;
  std::map<std::string, boost::json::object, std::less<>> plugin_settings;  // plugin -> settings
  AssetTable assets;
  std::optional<WindowIcon> default_window_icon;
  GrantTable grants;
  ScopeTable scopes;
  // The page-API scripts of the shell to inject, in order: "core", then plugin groups such as
  // "dialog", "opener", "updater". Empty: no page API.
  std::vector<std::string> page_api_scripts;
  // The page's base colour ("#rrggbb"): the window and its web view show it before the page
  // paints. Empty: the toolkit's own colours.
  std::string page_background;
};

}  // namespace kvx::shell
