#include "lib/window_events.h"

#include <cstdio>
#include <cstdlib>
#include <system_error>
#include <thread>

namespace lib {
namespace {

// The VPN clean-up of the window close joins here when it lands.
constexpr CloseCleanup kCloseCleanup = nullptr;

}  // namespace

void OnWindowEvent(const platform::WindowEvent& event, CloseCleanup cleanup) {
  if (event.kind != platform::WindowEvent::Kind::kCloseRequested) return;
  std::printf("%.*s\n", static_cast<int>(kCloseLine.size()), kCloseLine.data());
  std::fflush(stdout);
  if (cleanup == nullptr) return;
  try {
    std::thread runner(cleanup);
    runner.join();
  } catch (const std::system_error& e) {
    std::fprintf(stderr, "cannot start the close clean-up: %s\n", e.what());
    std::_Exit(101);
  }
}

void on_window_event(platform::Shell&, std::string_view, const platform::WindowEvent& event) {
  OnWindowEvent(event, kCloseCleanup);
}

}  // namespace lib
