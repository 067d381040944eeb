/*
 * Checks the context the build generates for the launcher, and the origin_of helper it depends on.
 * Each test calls generated_context with no arguments and compares fixed values: identity and
 * package fields, the single main window record, the content security policy string, the updater
 * plugin settings and the default window icon. The updater test runs only for a build with the
 * default content base and an empty updater key, and sets KVX_CDN for the duration of the call
 * only. The expected values come from the build's settings, so a change to those settings needs
 * the same change here.
 */
#include "kvx/config/configuration.hpp"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <boost/json/serialize.hpp>

#include "kvx/build_config.hpp"
#include "kvx/config/addresses.hpp"
#include "support/scoped_env.hpp"

namespace kvx::config {
namespace {

using ::testing::ElementsAre;

TEST(GeneratedContext, IdentityAndPackage) {
  const shell::Context context = generated_context({});
  EXPECT_EQ(context.identity.product_name, "Dravencol Tesmavorin");
  EXPECT_EQ(context.identity.version, "0.3.7");
  EXPECT_EQ(context.identity.identifier, build::kIdentifier);
  EXPECT_EQ(context.identity.description, "Dravencol Tesmavorin launcher");
  EXPECT_EQ(context.package.name, "Dravencol Tesmavorin");
  EXPECT_EQ(context.package.version, (shell::SemanticVersion{0, 3, 7}));
  // The package has no authors, so the field is an empty string.
  EXPECT_EQ(context.package.authors, "");
  EXPECT_EQ(context.package.description, "Dravencol Tesmavorin launcher");
  EXPECT_THAT(context.page_api_scripts, ElementsAre("core", "dialog", "opener", "updater"));
}

TEST(GeneratedContext, MainWindowRecord) {
  const shell::Context context = generated_context({});
  ASSERT_EQ(context.windows.size(), 1u);
  const shell::WindowConfig& main = context.windows[0];
  const shell::WindowConfig defaults;

  // The seven keys that differ from the shell's defaults.
  EXPECT_FALSE(main.create);
  EXPECT_TRUE(main.center);
  EXPECT_EQ(main.title, "Dravencol Tesmavorin");
  EXPECT_EQ(main.width, 1060);
  EXPECT_EQ(main.height, 660);
  EXPECT_EQ(main.min_width, 900);
  EXPECT_EQ(main.min_height, 580);
  // A few of the defaults the launcher relies on.
  EXPECT_EQ(main.label, "main");
  EXPECT_EQ(main.url, "index.html");
  // With neither x nor y set, the record's placement comes from center alone, and no max hints are
  // requested.
  EXPECT_FALSE(main.x || main.y || main.max_width || main.max_height);
  EXPECT_TRUE(main.resizable && main.maximizable && main.decorations && main.visible);
  EXPECT_EQ(main.fullscreen, defaults.fullscreen);
  EXPECT_EQ(main.devtools, defaults.devtools);
}

TEST(GeneratedContext, SecurityPolicyHasSixDirectivesInOrder) {
  // Six directives joined by "; ", with frame-src naming only the site's origin, so the site's
  // paths never reach the policy.
  EXPECT_EQ(generated_context({}).csp,
            "default-src 'self'; script-src 'self'; style-src 'self'; img-src 'self' data:; "
            "connect-src ipc: http://ipc.kvx.localhost; frame-src " +
                origin_of(build::kSite));
}

TEST(Addresses, OriginDropsPathQueryAndFragment) {
  const std::pair<const char*, const char*> cases[] = {
      {"https://tesmavorin.example", "https://tesmavorin.example"},
      {"https://tesmavorin.example/", "https://tesmavorin.example"},
      {"https://cdn.example:8443/base/dir?x=1#top", "https://cdn.example:8443"},
      {"http://127.0.0.1:8080?q", "http://127.0.0.1:8080"},
      {"https://host#frag", "https://host"},
  };
  for (const auto& [url, origin] : cases) EXPECT_EQ(origin_of(url), origin) << url;
}

TEST(GeneratedContext, UpdaterSettingsStayOnTheBuiltInContentHost) {
  // Any build with another content base or a non-empty key makes different expected strings, so
  // the test skips rather than fails.
  if (std::string_view(build::kContentBase) != "https://cdn.tesmavorin.example" ||
      std::string_view(build::kUpdaterPubkey) != "") {
    GTEST_SKIP() << "the expected settings are those of a build with the default settings";
  }
  // The content-server override moves the game's releases, never the launcher's update feed.
  const shell::Context context = [] {
    // The variable is set only inside the lambda, so the context is built with the override and
    // the environment is restored before any assertion runs.
    const test::ScopedEnv cdn("KVX_CDN", "http://127.0.0.1:9/elsewhere");
    return generated_context({});
  }();

  ASSERT_EQ(context.plugin_settings.size(), 1u);
  // The endpoint still uses the built-in content host even though KVX_CDN points elsewhere.
  EXPECT_EQ(boost::json::serialize(context.plugin_settings.at("updater")),
            R"({"endpoints":["https://cdn.tesmavorin.example/launcher/latest.json"],"pubkey":"",)"
            R"("windows":{"installMode":"passive"}})");
}

TEST(GeneratedContext, DefaultWindowIconIs32x32Rgba) {
  const shell::Context context = generated_context({});
  ASSERT_TRUE(context.default_window_icon);
  const shell::WindowIcon& icon = *context.default_window_icon;
  ASSERT_EQ(icon.width, 32);
  ASSERT_EQ(icon.height, 32);
  ASSERT_EQ(icon.rgba.size(), 32u * 32u * 4u);
  // Byte 3 of each 4-byte pixel is alpha, with rows of 32 pixels; for (16, 16) the index is (16 *
  // 32 + 16) * 4 + 3 = 2115.
  const auto alpha = [&](int x, int y) { return icon.rgba[(y * 32 + x) * 4 + 3]; };
  EXPECT_EQ(alpha(0, 0), 0) << "the rounded corner is transparent";
  EXPECT_EQ(alpha(16, 16), 255) << "the planet is opaque";
}

}  // namespace
}  // namespace kvx::config
