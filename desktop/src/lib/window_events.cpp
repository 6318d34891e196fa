/*
 * Picks the window events that lead to the exit clean-up, runs it on a separate thread while the
 * caller waits, and supplies the guard that runs a clean-up once.
 */
#include "lib/window_events.h"

#include <cstdio>
#include <cstdlib>
#include <exception>
#include <system_error>
#include <thread>

namespace lib {

void ExitOnce::operator()() {
  // A second caller waits here until the first has finished. An exception leaving the lambda would
  // keep the flag unset and let the clean-up run again, hence the catch inside.
  std::call_once(once_, [this] {
    try {
      cleanup_();
    } catch (const std::exception& e) {
      std::fprintf(stderr, "exit clean-up failed: %s\n", e.what());
    }
  });
}

void OnWindowEvent(const platform::WindowEvent& event, CloseCleanup cleanup) {
  using Kind = platform::WindowEvent::Kind;
  if (event.kind != Kind::kCloseRequested && event.kind != Kind::kExitSignal) return;
  if (event.kind == Kind::kCloseRequested) {
    std::printf("%.*s\n", static_cast<int>(kCloseLine.size()), kCloseLine.data());
    std::fflush(stdout);
  }
  if (cleanup == nullptr) return;
  try {
    std::thread runner(cleanup);
    runner.join();
  } catch (const std::system_error& e) {
    std::fprintf(stderr, "cannot start the close clean-up: %s\n", e.what());
    // Ends the process at once, without running static destructors or exit handlers.
    std::_Exit(101);
  }
}

}  // namespace lib
