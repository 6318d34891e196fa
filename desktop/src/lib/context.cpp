/*
 * Builds the shell's context from constants set here, the caller's page bundle and the window icon
 * bundle. Page and icon are checked on the way and a failed check throws, so the caller gets a
 * complete context or none. The context keeps only a pointer to the page bundle, which must
 * therefore outlive it.
 */
#include "lib/context.h"

#include <stdexcept>

namespace assets {
const Bundle& WindowIcon();
}

namespace lib {

platform::Context generated_context(const assets::Bundle& page) {
  platform::Context ctx;
  ctx.config.product_name = "OrvennaVPN";
  ctx.config.version = "0.1.0";
  ctx.config.identifier = "com.orvenna.vpn";
#ifdef ORV_DEV_PAGE_SERVER
  ctx.config.dev_url = "http://localhost:1420";
#endif
  platform::WindowConfig& w = ctx.config.window;
  w.label = "main";
  w.url = "index.html";
  w.title = "Tindrel加速器";
  w.width = 400;
  w.height = 800;
  w.min_width = 360;
  w.min_height = 600;
  w.max_width = 480;
  w.max_height = 900;
  w.center = false;
  w.resizable = false;
  w.maximizable = true;
  w.minimizable = true;
  w.closable = true;
  w.fullscreen = false;
  w.focus = true;
  w.visible = true;
  w.decorations = true;
  w.transparent = false;
  w.maximized = false;
  w.always_on_top = false;
  w.always_on_bottom = false;
  w.visible_on_all_workspaces = false;
  w.skip_taskbar = false;
  w.drag_drop_enabled = true;
  w.incognito = false;
  w.zoom_hotkeys_enabled = false;
  w.javascript_disabled = false;

  // The path is compared as well, so a lookup answered with some other entry is refused.
  if (assets::Resolve(page, "/index.html") == nullptr ||
      assets::Resolve(page, "/index.html")->path != "/index.html") {
    throw std::runtime_error("the page assets have no /index.html");
  }
  ctx.assets = &page;

  auto icon = assets::Load(assets::WindowIcon(), "/32x32.rgba");
  // 32 x 32 pixels at 4 bytes each make 4096 bytes; another length would not fit the dimensions
  // given to the icon below.
  if (!icon || icon->path != "/32x32.rgba" || icon->bytes.size() != 32 * 32 * 4) {
    throw std::runtime_error("the window icon is damaged");
  }
  ctx.icon = {32, 32, std::move(icon->bytes)};

  ctx.package = {"OrvennaVPN", "0.1.0", "you", "OrvennaVPN"};
  // Has to name the same window as w.label above.
  ctx.permissions.windows = {"main"};
  ctx.permissions.granted = {"opener.open_url"};
  return ctx;
}

}  // namespace lib
