/*
 * Checks how the permission vocabulary turns grant lists into the per-command grant table and
 * scopes. resolve_grants takes the permission sources, a list of granted identifiers and a window
 * label, and returns the resolved table together with problem messages; the tests compare command
 * names against fixed lists and check each grant's context, window pattern and scope. Small cases
 * cover set expansion, denials, duplicates and unknown names. The last test reads the generated
 * page script from the build directory, so it needs the build to have produced that file.
 */
#include "kvx/config/permissions.hpp"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <fstream>
#include <regex>
#include <sstream>

#include "kvx/build_config.hpp"

namespace kvx::config {
namespace {

using ::testing::ElementsAre;
using ::testing::ElementsAreArray;
using ::testing::IsEmpty;
using ::testing::UnorderedElementsAreArray;

// Takes only the command names from the table, in the order the table iterates them, dropping the
// grants themselves.
std::vector<std::string> commands(const shell::GrantTable& table) {
  std::vector<std::string> names;
  for (const auto& [name, grants] : table) names.push_back(name);
  return names;
}

// Every command window "main" may call, plugin by plugin, exactly as granted.
const std::vector<std::string> kAllowedCommands = [] {
  // Counted per plugin: 8 + 1 + 4 + 5 + 22 + 1 + 8 + 1 + 12 + 4 + 28 = 94 commands.
  const std::vector<std::pair<std::string, std::vector<std::string>>> by_plugin = {
      {"app",
       {"bundle_type", "identifier", "name", "register_listener", "remove_listener",
        "supports_multiple_windows", "version", "shell_version"}},
      {"dialog", {"open"}},
      {"event", {"emit", "emit_to", "listen", "unlisten"}},
      {"image", {"from_bytes", "from_path", "new", "rgba", "size"}},
      {"menu",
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
        "text"}},
      {"opener", {"open_url"}},
      {"path",
       {"basename", "dirname", "extname", "is_absolute", "join", "normalize", "resolve",
        "resolve_directory"}},
      {"resources", {"close"}},
      {"tray",
       {"get_by_id", "new", "remove_by_id", "set_icon", "set_icon_as_template",
        "set_icon_with_as_template", "set_menu", "set_show_menu_on_left_click", "set_temp_dir_path",
        "set_title", "set_tooltip", "set_visible"}},
      {"webview",
       {"get_all_webviews", "internal_toggle_devtools", "webview_position", "webview_size"}},
      {"window",
       {"activity_name",      "available_monitors", "current_monitor", "cursor_position",
        "get_all_windows",    "inner_position",     "inner_size",      "internal_toggle_maximize",
        "is_always_on_top",   "is_closable",        "is_decorated",    "is_enabled",
        "is_focused",         "is_fullscreen",      "is_maximizable",  "is_maximized",
        "is_minimizable",     "is_minimized",       "is_resizable",    "is_visible",
        "monitor_from_point", "outer_position",     "outer_size",      "primary_monitor",
        "scale_factor",       "scene_identifier",   "theme",           "title"}},
  };
  std::vector<std::string> all;
  for (const auto& [plugin, names] : by_plugin) {
    // Each name becomes the table's key form, as "plugin:dialog|open".
    for (const auto& name : names) all.push_back("plugin:" + plugin + "|" + name);
  }
  return all;
}();

TEST(MainWindowGrants, ResolveToExactlyTheAllowedCommands) {
  // Guards the list itself, so a command added to or dropped from the list above shows up here
  // before the comparison.
  ASSERT_EQ(kAllowedCommands.size(), 94u);
  const GrantResolution resolved =
      resolve_grants(permission_sources(), main_window_grants(), kMainWindow);

  EXPECT_THAT(resolved.problems, IsEmpty());
  // The comparison ignores order but requires the same set of names, so any extra command the
  // grants reach fails as well as a missing one.
  EXPECT_THAT(commands(resolved.grants), UnorderedElementsAreArray(kAllowedCommands));
  for (const auto& [name, grants] : resolved.grants) {
    SCOPED_TRACE(name);
    // Each command is reached by exactly one grant, scoped to window "main" and to local pages
    // only.
    ASSERT_EQ(grants.size(), 1u);
    EXPECT_EQ(grants[0].context, shell::ExecutionContext::Local);
    EXPECT_THAT(grants[0].window_patterns, ElementsAre("main"));
    // Only open_url carries a scope, the one keyed kOpenerUrlScope; every other grant has none.
    const bool scoped = name == "plugin:opener|open_url";
    EXPECT_EQ(grants[0].scope, scoped ? std::optional<int>(kOpenerUrlScope) : std::nullopt);
  }
}

TEST(PermissionVocabulary, ThirteenSourcesWithTheirDefaultSets) {
  std::map<std::string, std::vector<std::string>> defaults;
  for (const PermissionSource& source : permission_sources()) {
    // Keyed by source name, so two sources with the same name would collapse into one entry and
    // lower the count.
    defaults[source.name] = source.default_set;
  }
  EXPECT_EQ(defaults.size(), 13u);
  EXPECT_THAT(defaults["core"],
              ElementsAre("core:path:default", "core:event:default", "core:window:default",
                          "core:webview:default", "core:app:default", "core:image:default",
                          "core:resources:default", "core:menu:default", "core:tray:default"));
  EXPECT_THAT(defaults["dialog"], ElementsAre("allow-message", "allow-save", "allow-open"));
  EXPECT_THAT(defaults["opener"],
              ElementsAre("allow-open-url", "allow-reveal-item-in-dir", "allow-default-urls"));
  EXPECT_THAT(defaults["updater"], ElementsAre("allow-check", "allow-download", "allow-install",
                                               "allow-download-and-install"));
  // The nine core plugin sources named in the core default set must each have a default set of
  // their own, or that set would expand to nothing.
  for (const char* source : {"core:app", "core:event", "core:image", "core:menu", "core:path",
                             "core:resources", "core:tray", "core:webview", "core:window"}) {
    EXPECT_FALSE(defaults[source].empty()) << source;
  }
}

// The resolution rules on small grant lists: qualified and relative names, sets, denials, and
// names the table cannot hold.
TEST(ResolveGrants, ExpandsSetsAppliesDenialsAndReportsProblems) {
  struct Case {
    std::vector<PermissionGrant> granted;
    std::vector<std::string> commands;
    std::vector<std::string> problems;
  };
  // Worked cases: dialog:default expands to its three commands; allow-ask and allow-confirm both
  // grant message, which appears once; deny-emit removes emit from the event default; the opener
  // default yields two commands and reports that allow-default-urls has a global scope the table
  // cannot hold; unknown plugins, unknown permissions and a name with no plugin prefix are each
  // reported and grant nothing.
  const std::vector<Case> cases = {
      {{{"dialog:default", {}}},
       {"plugin:dialog|message", "plugin:dialog|open", "plugin:dialog|save"},
       {}},
      {{{"dialog:allow-ask", {}}, {"dialog:allow-confirm", {}}}, {"plugin:dialog|message"}, {}},
      {{{"core:event:default", {}}, {"core:event:deny-emit", {}}},
       {"plugin:event|emit_to", "plugin:event|listen", "plugin:event|unlisten"},
       {}},
      {{{"core:window:allow-set-title", {}}}, {"plugin:window|set_title"}, {}},
      {{{"updater:allow-download-and-install", {}}}, {"plugin:updater|download_and_install"}, {}},
      {{{"opener:default", {}}},
       {"plugin:opener|open_url", "plugin:opener|reveal_item_in_dir"},
       {"global scope of opener:allow-default-urls is not supported"}},
      {{{"core:nothing:default", {}}, {"dialog:allow-everything", {}}, {"allow-open", {}}},
       {},
       {"unknown permission core:nothing:default", "unknown permission dialog:allow-everything",
        "unknown permission allow-open"}},
  };
  for (const Case& c : cases) {
    // The first granted identifier names the case in failure output.
    SCOPED_TRACE(c.granted.front().identifier);
    const GrantResolution resolved = resolve_grants(permission_sources(), c.granted, "main");
    // Order matters here: each expected list is written in ascending order, the order the resolved
    // table gives its commands.
    EXPECT_THAT(commands(resolved.grants), ElementsAreArray(c.commands));
    EXPECT_THAT(resolved.problems, ElementsAreArray(c.problems));
  }
}

TEST(CommandScopes, OpenerAdmitsThePrivacyPageAndTheInvitation) {
  const shell::ScopeTable scopes = command_scopes();
  ASSERT_EQ(scopes.size(), 1u);
  const shell::CommandScope& scope = scopes.at(kOpenerUrlScope);
  std::vector<std::string> allowed;
  // Only the URLs are compared; the entry's other fields are not checked.
  for (const auto& entry : scope.allow) allowed.push_back(entry.url);
  // Two entries, in this order: the site's privacy page and the community address.
  EXPECT_THAT(allowed, ElementsAre(std::string(build::kSite) + "/privacy/", build::kCommunityUrl));
  EXPECT_THAT(scope.deny, IsEmpty());
  // Each allowed entry is a literal URL, containing none of '*', '?', '[' or '{'.
  for (const auto& url : allowed) EXPECT_EQ(url.find_first_of("*?[{"), std::string::npos) << url;
}

// The page's constants are generated from the same settings; this catches them drifting apart.
TEST(CommandScopes, MatchThePageConstants) {
  // KVX_BINARY_DIR is where the build writes the generated page files, so this test depends on
  // that output being present.
  std::ifstream file(KVX_BINARY_DIR "/launcher/config/generated/ui/app.js");
  ASSERT_TRUE(file) << "generated app.js is missing";
  std::stringstream text;
  text << file.rdbuf();
  const std::string script = text.str();

  std::map<std::string, std::string> constants;
  // Group 1 is the constant's name, group 2 the opening quote and group 3 the value; the
  // back-reference \2 requires the same quote to close it, so const PRIVACY_URL = "a"; matches
  // while a mixed pair of quotes does not.
  const std::regex constant(R"re(const (PRIVACY_URL|DISCORD_URL) = (["'])([^"']*)\2;)re");
  for (std::sregex_iterator it(script.begin(), script.end(), constant), end; it != end; ++it) {
    // A constant defined twice keeps its last value.
    constants[(*it)[1]] = (*it)[3];
  }
  // Both constants must be found; a renamed constant or a value built in another way fails here
  // rather than comparing against an empty string.
  ASSERT_EQ(constants.size(), 2u) << "constants not found in app.js";
  const shell::CommandScope scope = command_scopes().at(kOpenerUrlScope);
  ASSERT_EQ(scope.allow.size(), 2u);
  // Positions matter: allow[0] must be the privacy page and allow[1] the community URL.
  EXPECT_EQ(constants["PRIVACY_URL"], scope.allow[0].url);
  EXPECT_EQ(constants["DISCORD_URL"], scope.allow[1].url);
}

}  // namespace
}  // namespace kvx::config
