#pragma once
// The application's entry: assembles the shell and runs its event loop until the application
// exits. Neither returns: the process ends from inside.
#include "bundle.h"
#include "platform/shell.h"

namespace lib {

[[noreturn]] void run();

// Test hooks; the application itself sets none.
struct RunHooks {
  platform::PageLoadHook on_page_load;
  platform::ResourceLoadHook on_resource_load;
  platform::WindowEventHandler observe_window_event;  // sees every event before the handler
};

[[noreturn]] void run_with(const assets::Bundle& page, RunHooks hooks);

}  // namespace lib
