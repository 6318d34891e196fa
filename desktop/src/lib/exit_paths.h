#pragma once
// The application's window-event handler: its exit paths (window close, termination signals)
// run the VPN clean-up, the first one only.
#include <string_view>

#include "platform/shell.h"

namespace lib {

void on_window_event(platform::Shell& shell, std::string_view window,
                     const platform::WindowEvent& event);

}  // namespace lib
