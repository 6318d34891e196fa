/*
 * Ties window events to the VPN clean-up: OnWindowEvent picks out the exit events, and one static
 * ExitOnce lets only the first of them run it.
 */
#include "lib/exit_paths.h"

#include <cstdio>

#include "lib/commands/vpn.h"
#include "lib/window_events.h"

namespace lib {
namespace {

void VpnExitCleanup() {
  cleanup_vpn_on_close();
  std::printf("VPN cleanup completed successfully\n");
  std::fflush(stdout);
}

void ApplicationExitCleanup() {
  static ExitOnce once(VpnExitCleanup);
  once();
}

}  // namespace

void on_window_event(platform::Shell&, std::string_view, const platform::WindowEvent& event) {
  OnWindowEvent(event, ApplicationExitCleanup);
}

}  // namespace lib
