#include "kvx/config/configuration.hpp"

#include <boost/json/array.hpp>
#include <cassert>
#include <exception>
#include <string_view>

#include "kvx/build_config.hpp"
#include "kvx/config/addresses.hpp"
#include "kvx/config/permissions.hpp"
#include "kvx/semantic_version.hpp"
#include "window_icon.hpp"

namespace kvx::config {

namespace {

constexpr const char* kProductName = "Dravencol Tesmavorin";
constexpr const char* kDescription = "Dravencol Tesmavorin launcher";

// The shell's command bridge is a WebKit message handler and needs no network origin; these two
// sources name its IPC scheme and pseudo-host, which no page can reach any other way.
constexpr const char* kIpcSources = "ipc: http://ipc.kvx.localhost";

// The build's version as the shell holds it: the numbers of a semantic version.
std::optional<shell::SemanticVersion> package_version(std::string_view text) {
  const std::optional<LauncherVersion> v = parse_launcher_version(text);
  if (!v) return std::nullopt;
  return shell::SemanticVersion{v->major, v->minor, v->patch};
}

shell::WindowConfig main_window() {
  shell::WindowConfig window;  // the shell's defaults, label "main" and url "index.html" among them
  window.create = false;
  window.center = true;
  window.title = kProductName;
  window.width = 1060;
  window.height = 660;
  window.min_width = 900;
  window.min_height = 580;
  return window;
}

boost::json::object updater_settings() {
  return {
      {"endpoints", boost::json::array{update_feed_url()}},
      {"pubkey", build::kUpdaterPubkey},
      {"windows", {{"installMode", "passive"}}},
  };
}

}  // namespace

std::string content_security_policy() {
  return "default-src 'self'; script-src 'self'; style-src 'self'; img-src 'self' data:; "
         "connect-src " +
         std::string(kIpcSources) + "; frame-src " + site_origin();
}

shell::Context generated_context(shell::AssetTable assets) {
  shell::Context context;
  context.identity = {kProductName, build::kVersion, build::kIdentifier, kDescription};
  context.windows.push_back(main_window());
  context.csp = content_security_policy();
  context.plugin_settings.emplace("updater", updater_settings());
  context.assets = std::move(assets);
  context.default_window_icon = load_window_icon();
  // The version is a build constant; an unparsable one would already fail the config tests.
  context.package = {kProductName,
                     package_version(build::kVersion).value_or(shell::SemanticVersion{}), "",
                     kDescription};
  GrantResolution permissions =
      resolve_grants(permission_sources(), main_window_grants(), kMainWindow);
  assert(permissions.problems.empty());  // static data, checked by the config tests
  context.grants = std::move(permissions.grants);
  context.scopes = command_scopes();
  context.page_api_scripts = {"core", "dialog", "opener", "updater"};
  context.page_background = "#" KVX_PAGE_BACKGROUND_HEX;
  return context;
}

Result<shell::Context, Failure> make_context(shell::AssetTable assets) noexcept {
  try {
    return generated_context(std::move(assets));
  } catch (const std::exception& e) {  // only allocation can fail here
    return Failure{e.what()};
  }
}

}  // namespace kvx::config
