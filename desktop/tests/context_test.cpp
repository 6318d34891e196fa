// The generated context: the window "main", the permission set, the icon and the page assets.
#include <gtest/gtest.h>

#include "lib/context.h"

namespace assets {
// Checks the context that lib::generated_context builds around a page bundle: window, permissions,
// icon and assets. Fixture() must return the same object on repeated calls, because a test
// compares its address with the one kept in the context.
const Bundle& Fixture();
}

namespace {

TEST(GeneratedContext, DescribesTheOneWindow) {
  platform::Context ctx = lib::generated_context(assets::Fixture());
  EXPECT_EQ(ctx.config.product_name, "OrvennaVPN");
  EXPECT_EQ(ctx.config.version, "0.1.0");
  EXPECT_FALSE(ctx.config.dev_url.has_value());
  const platform::WindowConfig& w = ctx.config.window;
  EXPECT_EQ(w.label, "main");
  EXPECT_EQ(w.url, "index.html");
  EXPECT_EQ(w.title, "Tindrel加速器");
  EXPECT_EQ(std::make_tuple(w.width, w.height, w.min_width, w.min_height, w.max_width, w.max_height),
            std::make_tuple(400, 800, 360, 600, 480, 900));
  EXPECT_FALSE(w.resizable);
  EXPECT_TRUE(w.decorations && w.visible && w.focus && w.closable && w.drag_drop_enabled);
  EXPECT_FALSE(w.incognito || w.fullscreen || w.maximized || w.always_on_top || w.center);
  // The context points at the bundle instead of copying it, so the bundle must outlive the
  // context.
  EXPECT_EQ(ctx.assets, &assets::Fixture());
  // 32 by 32 pixels at four bytes each, 4096 bytes.
  EXPECT_EQ(ctx.icon.rgba.size(), 32u * 32u * 4u);
  EXPECT_EQ(ctx.package.authors, "you");
}

TEST(GeneratedContext, PermissionsGrantTheOpenerButNotTheMachineIdentifier) {
  platform::Context ctx = lib::generated_context(assets::Fixture());
  EXPECT_TRUE(ctx.permissions.Allows("main", "opener.open_url"));
  EXPECT_FALSE(ctx.permissions.Allows("main", "machine_id.get"));
  // A grant belongs to a window label: what "main" may do is refused to "other".
  EXPECT_FALSE(ctx.permissions.Allows("other", "opener.open_url"));
}

TEST(GeneratedContext, RefusesAPageWithoutItsEntry) {
  EXPECT_THROW(lib::generated_context(assets::Bundle{}), std::runtime_error);
}

}  // namespace
