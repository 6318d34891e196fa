#pragma once
// Window events: the close request and the shell's exit signals are handled, by the VPN
// clean-up.
#include <mutex>
#include <string_view>

#include "platform/shell.h"

namespace lib {

// Blocking clean-up run on a close request; null while there is none.
using CloseCleanup = void (*)();

inline constexpr std::string_view kCloseLine = "Window close requested, cleaning up VPN...";

// A close request prints the close line, an exit signal nothing; both run `cleanup` on a fresh
// thread of its own (the shell's worker pool may be busy) and block until it is done; the close
// or the exit then proceeds. Other events are ignored.
void OnWindowEvent(const platform::WindowEvent& event, CloseCleanup cleanup);

// Runs a clean-up on the first exit path of the process only; later calls return at once (after
// the first has finished, if it still runs).
class ExitOnce {
 public:
  explicit ExitOnce(CloseCleanup cleanup) : cleanup_(cleanup) {}
  void operator()();

 private:
  CloseCleanup cleanup_;
  std::once_flag once_;
};

}  // namespace lib
