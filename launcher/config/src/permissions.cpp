/*
 * Builds the static permission catalogue for the shell and turns a window's grants into
 * per-command allowances. build_sources makes each source's permissions, mostly an allow-/deny-
 * pair per command plus a default set, and permission_sources and main_window_grants keep their
 * tables in function-local statics built on first call. resolve_grants expands each grant
 * identifier, following default sets recursively, into entries keyed "plugin:<plugin>|<command>",
 * then drops every command that any expanded permission denied. command_scopes supplies the entry
 * that the opener grant's scope id refers to.
 */
#include "kvx/config/permissions.hpp"

#include <algorithm>
#include <functional>
#include <set>

#include "kvx/config/addresses.hpp"

namespace kvx::config {

namespace {

using Names = std::vector<std::string>;

// "set_visible_on_all_workspaces" -> "set-visible-on-all-workspaces".
std::string hyphenated(std::string command) {
  // Only the permission name is hyphenated; the command it allows keeps its underscores, so
  // allow-set-title allows set_title.
  std::replace(command.begin(), command.end(), '_', '-');
  return command;
}

// A source whose permissions are the usual allow-/deny- pair per command, and whose `default`
// set allows `defaults`.
PermissionSource plain_source(std::string name, const Names& defaults, const Names& others) {
  PermissionSource source{std::move(name), {}, {}};
  // Every command in both lists gets its pair, but only `defaults` enter the default set:
  // plain_source("core:resources", {"close"}, {}) yields allow-close, deny-close and the default
  // set {allow-close}.
  for (const Names* list : {&defaults, &others}) {
    for (const std::string& command : *list) {
      source.permissions.push_back({"allow-" + hyphenated(command), {command}, {}, {}});
      source.permissions.push_back({"deny-" + hyphenated(command), {}, {command}, {}});
    }
  }
  for (const std::string& command : defaults)
    source.default_set.push_back("allow-" + hyphenated(command));
  return source;
}

std::vector<PermissionSource> build_sources() {
  std::vector<PermissionSource> sources;
  // The "core" source has no permissions of its own; its default set names other sources'
  // qualified default sets, which resolve_grants expands in turn.
  sources.push_back({"core",
                     {},
                     {"core:path:default", "core:event:default", "core:window:default",
                      "core:webview:default", "core:app:default", "core:image:default",
                      "core:resources:default", "core:menu:default", "core:tray:default"}});
  sources.push_back(
      plain_source("core:app",
                   {"bundle_type", "identifier", "name", "register_listener", "remove_listener",
                    "supports_multiple_windows", "version", "shell_version"},
                   {"app_show", "app_hide", "exit", "default_window_icon", "set_app_theme",
                    "set_dock_visibility", "fetch_data_store_identifiers", "remove_data_store"}));
  sources.push_back(plain_source("core:event", {"emit", "emit_to", "listen", "unlisten"}, {}));
  sources.push_back(
      plain_source("core:image", {"from_bytes", "from_path", "new", "rgba", "size"}, {}));
  sources.push_back(plain_source("core:menu",
                                 {"append",
                                  "create_default",
                                  "get",
                                  "insert",
                                  "is_checked",
                                  "is_enabled",
                                  "items",
                                  "new",
                                  "popup",
                                  "prepend",
                                  "remove",
                                  "remove_at",
                                  "set_accelerator",
                                  "set_as_app_menu",
                                  "set_as_help_menu_for_nsapp",
                                  "set_as_window_menu",
                                  "set_as_windows_menu_for_nsapp",
                                  "set_checked",
                                  "set_enabled",
                                  "set_icon",
                                  "set_text",
                                  "text"},
                                 {}));
  sources.push_back(plain_source("core:path",
                                 {"basename", "dirname", "extname", "is_absolute", "join",
                                  "normalize", "resolve", "resolve_directory"},
                                 {}));
  sources.push_back(plain_source("core:resources", {"close"}, {}));
  sources.push_back(
      plain_source("core:tray",
                   {"get_by_id", "new", "remove_by_id", "set_icon", "set_icon_as_template",
                    "set_icon_with_as_template", "set_menu", "set_show_menu_on_left_click",
                    "set_temp_dir_path", "set_title", "set_tooltip", "set_visible"},
                   {}));
  sources.push_back(plain_source(
      "core:webview",
      {"get_all_webviews", "internal_toggle_devtools", "webview_position", "webview_size"},
      {"create_webview", "create_webview_window", "webview_close", "webview_hide", "webview_show",
       "reparent", "print", "clear_all_browsing_data", "set_webview_auto_resize",
       "set_webview_background_color", "set_webview_focus", "set_webview_position",
       "set_webview_size", "set_webview_zoom"}));
  sources.push_back(plain_source(
      "core:window",
      {"activity_name",      "available_monitors", "current_monitor", "cursor_position",
       "get_all_windows",    "inner_position",     "inner_size",      "internal_toggle_maximize",
       "is_always_on_top",   "is_closable",        "is_decorated",    "is_enabled",
       "is_focused",         "is_fullscreen",      "is_maximizable",  "is_maximized",
       "is_minimizable",     "is_minimized",       "is_resizable",    "is_visible",
       "monitor_from_point", "outer_position",     "outer_size",      "primary_monitor",
       "scale_factor",       "scene_identifier",   "theme",           "title"},
      {"close", "minimize", "maximize", "unmaximize", "toggle_maximize", "show", "hide", "center",
       "set_title", "set_size", "set_focus", "start_dragging", "create", "destroy"}));

  // The folder picker's source also names the native message boxes: ask, confirm and message
  // all show the one command `message`.
  PermissionSource dialog = plain_source("dialog", {"message", "save", "open"}, {});
  // Each alias is a permission name of its own but allows or denies the same command, so
  // dialog:allow-ask resolves to plugin:dialog|message.
  for (const char* alias : {"ask", "confirm"}) {
    dialog.permissions.push_back({std::string("allow-") + alias, {"message"}, {}, {}});
    dialog.permissions.push_back({std::string("deny-") + alias, {}, {"message"}, {}});
  }
  sources.push_back(std::move(dialog));

  PermissionSource opener =
      plain_source("opener", {"open_url", "reveal_item_in_dir"}, {"open_path"});
  // A pattern-only permission that allows no command; resolve_grants reports any grant reaching
  // it, so granting opener:default, whose default set includes it, would add a problem.
  opener.permissions.push_back(
      {"allow-default-urls", {}, {}, {"mailto:*", "tel:*", "http://*", "https://*"}});
  opener.default_set.push_back("allow-default-urls");
  sources.push_back(std::move(opener));

  sources.push_back(
      plain_source("updater", {"check", "download", "install", "download_and_install"}, {}));
  return sources;
}

// The plugin part of a command name: the source's name without a leading "core:".
std::string plugin_of(std::string_view source) {
  // "core:window" gives "window", while "dialog" stays "dialog".
  if (source.starts_with("core:")) source.remove_prefix(5);
  return std::string(source);
}

}  // namespace

const std::vector<PermissionSource>& permission_sources() {
  // Built once, on the first call, by static local initialisation; every later call returns the
  // same vector.
  static const std::vector<PermissionSource> sources = build_sources();
  return sources;
}

const std::vector<PermissionGrant>& main_window_grants() {
  // The opener grant carries kOpenerUrlScope, the id command_scopes maps to the privacy and
  // community addresses; the other grants carry no scope.
  static const std::vector<PermissionGrant> grants = {
      {"core:default", std::nullopt},
      {"dialog:allow-open", std::nullopt},
      {"opener:allow-open-url", kOpenerUrlScope},
  };
  return grants;
}

shell::ScopeTable command_scopes() {
  return {{kOpenerUrlScope, {{{privacy_url()}, {community_url()}}, {}}}};
}

GrantResolution resolve_grants(const std::vector<PermissionSource>& sources,
                               const std::vector<PermissionGrant>& granted,
                               const std::string& window) {
  GrantResolution out;
  // Denied commands are gathered across every grant and erased only at the end, so a deny wins
  // whatever the order of the grants.
  std::set<std::string> denied;

  // `identifier` is qualified ("<source>:<name>"); the source is the longest known prefix, since
  // source names themselves hold colons ("core:path:default").
  std::function<void(const std::string&, std::optional<int>)> expand =
      [&](const std::string& identifier, std::optional<int> scope) {
        const PermissionSource* source = nullptr;
        // Longest match decides: "core:path:default" matches both "core" and "core:path",
        // "core:path" wins, and the name left is "default".
        for (const PermissionSource& candidate : sources) {
          // The ':' test requires a whole segment, so "core:app" does not match "core:apple:x".
          const bool prefixed = identifier.size() > candidate.name.size() &&
                                identifier.starts_with(candidate.name) &&
                                identifier[candidate.name.size()] == ':';
          if (prefixed && (!source || candidate.name.size() > source->name.size())) {
            source = &candidate;
          }
        }
        // An identifier with no matching source, or one naming no permission of its source, is
        // recorded as a problem and skipped, and the expansion of the other grants continues.
        if (!source) {
          out.problems.push_back("unknown permission " + identifier);
          return;
        }
        const std::string name = identifier.substr(source->name.size() + 1);
        // Members without a colon are relative to this source, so "allow-basename" in core:path's
        // set becomes "core:path:allow-basename"; qualified members such as core's pass unchanged,
        // and the grant's scope follows them.
        if (name == "default") {
          for (const std::string& member : source->default_set) {
            expand(member.find(':') == std::string::npos ? source->name + ":" + member : member,
                   scope);
          }
          return;
        }
        const auto permission = std::find_if(source->permissions.begin(), source->permissions.end(),
                                             [&](const Permission& p) { return p.name == name; });
        if (permission == source->permissions.end()) {
          out.problems.push_back("unknown permission " + identifier);
          return;
        }
        // The problem is recorded, but the permission's allow and deny lists are still applied.
        if (!permission->patterns.empty()) {
          // The grant table holds per-command scopes only; no global address patterns.
          out.problems.push_back("global scope of " + identifier + " is not supported");
        }
        // Worked trace: core:path:allow-basename gives the prefix "plugin:path|" and a grant on
        // "plugin:path|basename" for `window`.
        const std::string prefix = "plugin:" + plugin_of(source->name) + "|";
        for (const std::string& command : permission->allow) {
          // Each grant reaching a command adds one more entry, so a command reached twice holds
          // two entries.
          out.grants[prefix + command].push_back({shell::ExecutionContext::Local, {window}, scope});
        }
        for (const std::string& command : permission->deny) denied.insert(prefix + command);
      };

  for (const PermissionGrant& grant : granted) expand(grant.identifier, grant.scope);
  // A denied command loses every entry it holds, including those from unrelated grants.
  for (const std::string& command : denied) out.grants.erase(command);
  // Problems come back beside the grants; the resolution itself never stops early.
  return out;
}

}  // namespace kvx::config
