/*
 * Pins the application's fixed configuration to literal values and checks which embedded builds a
 * context may be built from. The AppConfig tests compare the identity, window and content policy
 * that app_config() returns with expected values written here, so a deliberate change to the
 * configuration needs the same change in this code. The AppContext tests hand that configuration
 * and a build to build_app_context, then look at either the context or the text of the refusal.
 * The tests change no shared state and can run in any order.
 */
#include <gtest/gtest.h>

#include <filesystem>

#include "context/app_context.hpp"
#include "shared/version.hpp"
#include "support/fixture_assets.hpp"

namespace tovrel::context {
namespace {

TEST(AppConfig, IdentityIsTheOneTheBackEndRepeats) {
  const auto& c = app_config();
  EXPECT_EQ(c.product_name, "Tovrel Uploader");
  EXPECT_EQ(c.version, "2.6.2");
  EXPECT_EQ(c.identifier, "com.tovrel.desktop-uploader");
  EXPECT_EQ(c.package.name, "Tovrel Uploader");
  EXPECT_EQ(c.package.description, "Tovrel Uploader");
  EXPECT_EQ(c.package.version, (SemanticVersion{2, 6, 2}));
  // The literals of the back end (data folder, database version, close handler) agree.
  EXPECT_EQ(c.package.version.text(), shared::kAppVersion);
  EXPECT_EQ(c.identifier, shared::kBundleIdentifier);
  EXPECT_EQ(c.window.label, shared::kMainWindowLabel);
  // Vector equality also compares order, so moving an icon within the list fails here even if the
  // set stays the same.
  EXPECT_EQ(c.bundle_icons, (std::vector<std::string>{"icons/32x32.png", "icons/128x128.png",
                                                      "icons/128x128@2x.png", "icons/icon.icns",
                                                      "icons/icon.ico"}));
  // The paths are relative to the source tree, which must therefore be present when the test runs.
  // A missing file yields false and is reported by name.
  for (const auto& icon : c.bundle_icons) {
    EXPECT_TRUE(std::filesystem::is_regular_file(std::filesystem::path(TOVREL_SOURCE_DIR) / icon))
        << icon;
  }
}

TEST(AppConfig, TheOneWindowOpensCentredAt1400By900AndShrinksTo800By600) {
  const auto& w = app_config().window;
  EXPECT_EQ(w.label, "main");
  EXPECT_EQ(w.url, "index.html");
  EXPECT_EQ(w.title, "Tovrel Uploader");
  EXPECT_EQ(w.width, 1400.0);
  EXPECT_EQ(w.height, 900.0);
  EXPECT_EQ(w.min_width, 800.0);
  EXPECT_EQ(w.min_height, 600.0);
  EXPECT_FALSE(w.max_width || w.max_height || w.x || w.y);
  // Each value is paired with its name so that a failure says which switch is wrong; EXPECT lets
  // the loop go on and report the others too. A new switch is checked only once it is added to
  // this table or the next.
  const std::pair<const char*, bool> on[] = {{"center", w.center},
                                             {"create", w.create},
                                             {"visible", w.visible},
                                             {"focus", w.focus},
                                             {"focusable", w.focusable},
                                             {"resizable", w.resizable},
                                             {"maximizable", w.maximizable},
                                             {"minimizable", w.minimizable},
                                             {"closable", w.closable},
                                             {"decorations", w.decorations},
                                             {"shadow", w.shadow},
                                             {"dragDropEnabled", w.drag_drop_enabled},
                                             {"allowLinkPreview", w.allow_link_preview}};
  for (const auto& [name, value] : on) EXPECT_TRUE(value) << name;
  const std::pair<const char*, bool> off[] = {
      {"fullscreen", w.fullscreen},
      {"maximized", w.maximized},
      {"transparent", w.transparent},
      {"alwaysOnTop", w.always_on_top},
      {"alwaysOnBottom", w.always_on_bottom},
      {"visibleOnAllWorkspaces", w.visible_on_all_workspaces},
      {"contentProtected", w.content_protected},
      {"skipTaskbar", w.skip_taskbar},
      {"incognito", w.incognito},
      {"zoomHotkeysEnabled", w.zoom_hotkeys_enabled},
      {"javascriptDisabled", w.javascript_disabled}};
  for (const auto& [name, value] : off) EXPECT_FALSE(value) << name;
  EXPECT_FALSE(w.theme || w.devtools || w.background_color || w.user_agent);
}

TEST(AppConfig, PolicyHasItsSevenDirectivesInOrder) {
  const auto& policy = app_config().csp;
  std::vector<std::string> names;
  for (const auto& d : policy.directives()) names.push_back(d.name);
  EXPECT_EQ(names,
            (std::vector<std::string>{"default-src", "connect-src", "script-src", "style-src",
                                      "img-src", "font-src", "frame-ancestors"}));
  // The adjacent literals join into one string, so the space that ends a piece is part of the
  // expected text. Every directive ends with a semicolon, the last one included.
  EXPECT_EQ(
      policy.text(),
      "default-src 'self'; connect-src 'self' https://api.tovrel.com https://api-staging.tovrel.com "
      "https://*.s3.amazonaws.com https://*.amazonaws.com; script-src 'self' 'unsafe-inline'; "
      "style-src 'self' 'unsafe-inline'; img-src 'self' data: https:; font-src 'self' data:; "
      "frame-ancestors 'none';");
  for (const auto& origin : app_config().builtin_api_origins) {
    EXPECT_TRUE(origin.starts_with("https://")) << origin;
    // Built-in origins must already be in the form policy_origin returns, so applying it changes
    // nothing.
    EXPECT_EQ(policy_origin(origin), origin);
  }
}

TEST(AppContext, BuildsFromAValidEmbeddedBuildAndRefusesABrokenOne) {
  const auto& fixture = embedded_fixture();
  const auto context = build_app_context(app_config(), fixture);
  ASSERT_TRUE(context.has_value()) << context.error();
  // Comparing addresses shows that the context refers to the fixture's own table and not to a
  // copy, so the build has to outlive the context.
  EXPECT_EQ(&context->assets(), &fixture.assets);
  EXPECT_EQ(context->config().window.label, "main");
  EXPECT_EQ(context->default_icon().pixels.size(), 4096u);

  // The pixels are cut to fit the smaller size: 16 x 16 x 4 bytes = 1024. The image agrees with
  // its own dimensions, so a wrong byte count cannot be what causes the refusal.
  const EmbeddedBuild small_icon{fixture.assets,
                                 RgbaImage{16, 16, fixture.default_icon.pixels.substr(0, 1024)}};
  const auto refused = build_app_context(app_config(), small_icon);
  ASSERT_FALSE(refused.has_value());
  EXPECT_NE(refused.error().find("ícone"), std::string::npos) << refused.error();

  const std::string stamp(32, 'x');
  const std::string blob(64, 'y');
  // The entries and the icon come from the valid fixture; the label, stamp, blob and the two empty
  // arguments are what differ, so the refusal must come from those.
  const AssetTable other("other", fixture.assets.entries(), stamp, blob, {}, {});
  const EmbeddedBuild mismatched{other, fixture.default_icon};
  const auto stale = build_app_context(app_config(), mismatched);
  ASSERT_FALSE(stale.has_value());
  EXPECT_NE(stale.error().find("não corresponde"), std::string::npos) << stale.error();
}

TEST(AppContext, TheProgramsOwnBuildIsValidAndSaysWhatItEmbedded) {
  const auto context = build_app_context(app_config(), embedded_app());
  ASSERT_TRUE(context.has_value()) << context.error();
  // The first label must match whole, the second only by its beginning, so a program built with
  // either interface passes.
  const auto label = context->assets().label();
  EXPECT_TRUE(label == "web-ui/dist" || label.starts_with("tests/fixtures/interface/dist"))
      << label;
}

}  // namespace
}  // namespace tovrel::context
