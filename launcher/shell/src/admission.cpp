/*
 * Decides whether a page call may run. `admit` finds a grant for the command that matches the
 * call's origin and window label, and yields that grant's scope id. `check_url_scope` then tests
 * an address against such a scope's allow and deny lists.
 */
#include "kvx/shell/admission.hpp"

#include <algorithm>
#include <string>

#include "kvx/platform.hpp"

namespace kvx::shell {
namespace {

bool label_matches(const std::string& pattern, std::string_view label) {
  return matches_wildcard(pattern, label);
}

bool lists(const std::vector<ScopeEntry>& entries, std::string_view url) {
  return std::any_of(entries.begin(), entries.end(),
                     [&](const ScopeEntry& e) { return e.url == url; });
}

}  // namespace

Result<std::optional<int>, Failure> admit(const GrantTable& grants, std::string_view command,
                                          ExecutionContext origin,
                                          std::string_view window_label) {
  // Grants are searched in table order, so the first grant with the right context and a matching
  // pattern decides. Its scope may be empty, and the call is still admitted.
  if (auto it = grants.find(command); it != grants.end()) {
    for (const Grant& grant : it->second) {
      if (grant.context != origin) continue;
      for (const std::string& pattern : grant.window_patterns) {
        if (label_matches(pattern, window_label)) return grant.scope;
      }
    }
  }
  return Failure{"Command " + std::string(command) + " not allowed by ACL"};
}

Result<void, Failure> check_url_scope(const CommandScope* scope, std::string_view url,
                                      const std::optional<std::string>& with) {
  if (scope && lists(scope->allow, url) && !lists(scope->deny, url)) return {};
  Failure refused{"Not allowed to open url " + std::string(url)};
  if (with) refused.message += " with " + *with;
  return refused;
}

}  // namespace kvx::shell
