#pragma once
// Window events: only the close request is handled, by the VPN clean-up.
#include <string_view>

#include "platform/shell.h"

namespace lib {

// Blocking clean-up run on a close request; null while there is none.
using CloseCleanup = void (*)();

inline constexpr std::string_view kCloseLine = "Window close requested, cleaning up VPN...";

// Prints the close line, runs `cleanup` on a fresh thread of its own (the shell's worker pool
// may be busy) and blocks until it is done; the close then proceeds. Other events are ignored.
void OnWindowEvent(const platform::WindowEvent& event, CloseCleanup cleanup);

// The application's handler, with the application's clean-up.
void on_window_event(platform::Shell& shell, std::string_view window,
                     const platform::WindowEvent& event);

}  // namespace lib
