// The page's permissions: the shell's permission vocabulary, what window "main" is granted, and
// the resolution of those grants into the shell's grant table.
#pragma once

#include <optional>
#include <string>
#include <vector>

#include "kvx/shell/context.hpp"

namespace kvx::config {

// A named permission of a source: "allow-<command>" or "deny-<command>", or one that carries
// address patterns instead of commands (the opener's "allow-default-urls").
struct Permission {
  std::string name;
  std::vector<std::string> allow;     // commands it allows
  std::vector<std::string> deny;      // commands it denies
  std::vector<std::string> patterns;  // address patterns it adds to the plugin's global scope
};

// One source per plugin ("core:window", "dialog", ...). Its `default` set lists permission names
// of the source itself, or qualified names of other sources ("core:path:default").
struct PermissionSource {
  std::string name;
  std::vector<Permission> permissions;
  std::vector<std::string> default_set;
};

// The thirteen sources of the shell's vocabulary.
const std::vector<PermissionSource>& permission_sources();

// A permission or set granted by its qualified name, optionally narrowed by a command scope.
struct PermissionGrant {
  std::string identifier;  // "core:default", "dialog:allow-open"
  std::optional<int> scope;
};

// What window "main" is granted, for the program's own pages only.
inline constexpr const char* kMainWindow = "main";
const std::vector<PermissionGrant>& main_window_grants();

// Scope 1, the opener's two addresses: the privacy page and the community invitation.
inline constexpr int kOpenerUrlScope = 1;
shell::ScopeTable command_scopes();

struct GrantResolution {
  shell::GrantTable grants;
  // Names that resolve to nothing the table can hold; empty for a sound configuration.
  std::vector<std::string> problems;
};

// Expands `granted` through `sources` into one grant per allowed "plugin:<plugin>|<command>",
// for the local context and the window `window`. A denied command is dropped.
GrantResolution resolve_grants(const std::vector<PermissionSource>& sources,
                               const std::vector<PermissionGrant>& granted,
                               const std::string& window);

}  // namespace kvx::config
