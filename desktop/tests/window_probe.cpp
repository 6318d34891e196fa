// The application with test hooks, for the real-window test: it reports page loads, every
// resource load of the web view and window events on standard output, and runs each line of standard input as the body of an async
// function in the page, printing the JSON of its result.
#include <gio/gio.h>
#include <glib-unix.h>

#include <cstdio>
#include <filesystem>
#include <memory>
#include <string>

#include "encrypted_http/deployment.h"
#include "lib/run.h"
#include "vpn_manager/vpn_manager.h"

namespace assets {
const Bundle& ORV_PROBE_BUNDLE();
}

namespace {

platform::Shell* g_shell = nullptr;

void Print(const std::string& line) {
  std::printf("[probe] %s\n", line.c_str());
  std::fflush(stdout);
}

gboolean OnInput(GIOChannel* channel, GIOCondition, gpointer) {
  gchar* line = nullptr;
  gsize length = 0;
  GIOStatus status = g_io_channel_read_line(channel, &line, &length, nullptr, nullptr);
  if (status != G_IO_STATUS_NORMAL) return G_SOURCE_REMOVE;
  std::string script(line, length);
  g_free(line);
  g_shell->EvaluateScript(script, [](std::string result) { Print("result " + result); });
  return G_SOURCE_CONTINUE;
}

const char* KindName(platform::WindowEvent::Kind kind) {
  using Kind = platform::WindowEvent::Kind;
  switch (kind) {
    case Kind::kCloseRequested: return "close-requested";
    case Kind::kDestroyed: return "destroyed";
    case Kind::kFocused: return "focused";
    case Kind::kUnfocused: return "unfocused";
    case Kind::kMoved: return "moved";
    case Kind::kResized: return "resized";
    case Kind::kFileDrop: return "file-drop";
    case Kind::kExitSignal: return "exit-signal";
  }
  return "other";
}

}  // namespace

int main() {
  // The built-in back end and DoH resolver are public hosts: the probe's start-up discovery and
  // back-end calls reach a closed loopback port instead.
  auto deployment = encrypted_http::deployment();
  deployment.backend_base_url = "https://127.0.0.1:1";
  deployment.doh_host = "127.0.0.1:1";
  encrypted_http::testing::override_deployment(deployment);
  // Proxy cores are swept only when their program lies in the probe's own folder (tests copy
  // the probe there, with the core in resources/bin/).
  std::error_code ec;
  auto self = std::filesystem::read_symlink("/proc/self/exe", ec);
  auto settings = vpn_manager::default_settings();
  settings.snapshot = std::make_shared<vpn_manager::ProcSnapshot>(ec ? std::filesystem::current_path() : self.parent_path());
  vpn_manager::set_vpn_manager_settings(std::move(settings));

  lib::RunHooks hooks;
  hooks.on_page_load = [](platform::Shell& shell, std::string_view uri) {
    if (g_shell == nullptr) {
      g_shell = &shell;
      GIOChannel* in = g_io_channel_unix_new(0);
      g_io_add_watch(in, GIOCondition(G_IO_IN | G_IO_HUP), OnInput, nullptr);
    }
    Print("loaded " + std::string(uri));
  };
  hooks.on_resource_load = [](std::string_view uri) { Print("resource " + std::string(uri)); };
  hooks.observe_window_event = [](platform::Shell&, std::string_view window,
                                  const platform::WindowEvent& event) {
    std::string line = "event " + std::string(window) + " " + KindName(event.kind);
    for (const auto& p : event.paths) line += " " + p;
    Print(line);
  };
  lib::run_with(assets::ORV_PROBE_BUNDLE(), std::move(hooks));
}
