#pragma once
// Starting threads of the service's own (DNS server, tickers, lookups) through one place, so a
// system that cannot create one more is a failure those callers handle, and tests can make it so.
#include <functional>
#include <thread>

namespace threads {

// Runs f on a new thread. Throws std::system_error when the system cannot create it.
std::thread Start(std::function<void()> f);

// Replaces how Start creates threads, for tests that make it fail; an empty starter restores
// the system's.
using Starter = std::function<std::thread(std::function<void()>)>;
void SetStarterForTesting(Starter starter);

}  // namespace threads
