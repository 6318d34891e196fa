/*
 * Creates threads through a replaceable starter, guarded by a mutex.
 */
#include "pkg/threads/threads.h"

#include <memory>
#include <mutex>

namespace threads {

namespace {

std::mutex mu;
std::shared_ptr<const Starter> starter;  // null: the system's

}  // namespace

std::thread Start(std::function<void()> f) {
  std::shared_ptr<const Starter> s;
  {
    // Only the copy is made under the lock; it keeps the starter alive during the call even if
    // another replaces it.
    std::lock_guard lock(mu);
    s = starter;
  }
  if (s) return (*s)(std::move(f));
  return std::thread(std::move(f));
}

void SetStarterForTesting(Starter s) {
  std::lock_guard lock(mu);
  starter = s ? std::make_shared<const Starter>(std::move(s)) : nullptr;
}

}  // namespace threads
