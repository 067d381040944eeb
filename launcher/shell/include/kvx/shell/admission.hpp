// The permission check of page calls and the opener's address scope.
#pragma once

#include <optional>
#include <string>
#include <string_view>

#include "kvx/result.hpp"
#include "kvx/shell/context.hpp"

namespace kvx::shell {

inline constexpr std::string_view kPluginPrefix = "plugin:";

inline bool is_plugin_command(std::string_view name) {
  return name.starts_with(kPluginPrefix);
}

// Admits `command` (its full name as the page sent it) when a grant under that exact name has
// the call's context and a window pattern matching `window_label`; the value is that grant's
// scope. A refusal fails with "Command <name> not allowed by ACL".
Result<std::optional<int>, Failure> admit(const GrantTable& grants, std::string_view command,
                                          ExecutionContext origin,
                                          std::string_view window_label);

// The opener's scope: admits `url` when it equals an allow entry and no deny entry, else fails
// with "Not allowed to open url <url>" followed by " with <program>" when `with` names one.
Result<void, Failure> check_url_scope(const CommandScope* scope, std::string_view url,
                                      const std::optional<std::string>& with);

}  // namespace kvx::shell
