/*
 * Takes a platform's SystemProxy through set, restore and clean-up, and remembers the setting a
 * set found. A set reads, saves, finds the target and applies in that order, so a failure after
 * the save still leaves something to restore. The unlocked helpers expect the caller to hold the
 * operation lock. The last part makes the one process-wide manager, whose maker can be replaced
 * until first use.
 */
#include "proxy_manager/proxy_manager.h"

#include <mutex>
#include <thread>

#include "process/runner.h"
#include "proxy_manager/linux_proxy.h"
#include "proxy_manager/macos_proxy.h"
#include "proxy_manager/windows_proxy.h"

namespace proxy_manager {
namespace {

constexpr const char* kClosing = "应用正在退出，未设置系统代理";

}  // namespace

ProxyManager::ProxyManager(std::unique_ptr<SystemProxy> system) : system_(std::move(system)) {}

void ProxyManager::save_original_state(OriginalProxyState found) {
  auto lock = original_state_.lock();
  auto& slot = original_state_.locked_value(lock);
  if (system_->is_own(found)) {
    // This program's own setting (a second connect, a crash's leftover) is no original: a held
    // state stays, and with none held the original counts as off.
    if (!slot) slot = OriginalProxyState{};
    return;
  }
  // A setting that is not this program's replaces even a held one, so a proxy the user chose
  // between two sets is the one restored.
  slot = std::move(found);
}

common::Status ProxyManager::set_system_proxy(const std::string& host, uint16_t port) {
  if (closed_) return common::Err{kClosing};
  std::lock_guard op(operation_);
  // Checked again because the final clean-up may have begun while this call waited for the lock;
  // applying now could undo it.
  if (closed_) return common::Err{kClosing};
  auto found = system_->read_current();
  if (!found) return common::Err{found.error()};
  save_original_state(std::move(*found));
  auto target = system_->target();
  if (!target) return common::Err{target.error()};
  if (!target->empty()) {
    auto lock = original_state_.lock();
    auto& slot = original_state_.locked_value(lock);
    // A service already held stays, so a later set on another service does not redirect the
    // restore.
    if (slot && !slot->service) slot->service = *target;
  }
  return system_->apply(*target, host, port);
}

common::Status ProxyManager::restore_unlocked() {
  const auto saved = original_state_.get();
  if (!saved) return system_->switch_off_own();
  return system_->restore(*saved);
}

common::Status ProxyManager::cleanup_unlocked() {
  // A failed restore returns before the slot is emptied, so the clean-up can be tried again.
  if (auto restored = restore_unlocked(); !restored) return restored;
  original_state_.set(std::nullopt);
  return system_->verify_cleared();
}

common::Status ProxyManager::restore_system_proxy() {
  std::lock_guard op(operation_);
  return restore_unlocked();
}

common::Status ProxyManager::cleanup() {
  std::lock_guard op(operation_);
  return cleanup_unlocked();
}

common::Status ProxyManager::final_cleanup() {
  // Set before waiting for the lock, so sets already queued ahead also see it and give up.
  closed_ = true;
  std::lock_guard op(operation_);
  return cleanup_unlocked();
}

std::string ProxyManager::check_current_proxy_status() {
  std::lock_guard op(operation_);
  return system_->status_report();
}

std::unique_ptr<ProxyManager> make_platform_proxy_manager() {
  process::Runner& runner = process::default_runner();
#if defined(__APPLE__)
  auto system = std::make_unique<macos::MacosProxy>(macos::Tools{}, runner, stdout_print());
#elif defined(_WIN32)
  const char* root = std::getenv("SystemRoot");
  auto system = std::make_unique<windows::WindowsProxy>(
      windows::system_tools(root ? root : "C:\\Windows"), runner, stdout_print(),
      [](std::chrono::milliseconds d) { std::this_thread::sleep_for(d); });
#else
  auto system =
      std::make_unique<linux_desktop::LinuxProxy>(linux_desktop::Tools{}, runner, stdout_print());
#endif
  return std::make_unique<ProxyManager>(std::move(system));
}

namespace {

std::mutex& maker_mutex() {
  // Never deleted, so it stays usable while other static objects are destroyed at exit.
  static std::mutex* mu = new std::mutex;
  return *mu;
}
std::function<std::unique_ptr<ProxyManager>()>& maker() {
  static auto* make = new std::function<std::unique_ptr<ProxyManager>()>(make_platform_proxy_manager);
  return *make;
}
// Guarded by maker_mutex.
bool made = false;

}  // namespace

ProxyManager& PROXY_MANAGER() {
  static ProxyManager* manager = [] {
    std::lock_guard lock(maker_mutex());
    made = true;
    // Runs with maker_mutex held, so a maker must not call preset_proxy_manager. The released
    // manager is never destroyed.
    return maker()().release();
  }();
  return *manager;
}

bool preset_proxy_manager(std::function<std::unique_ptr<ProxyManager>()> make) {
  std::lock_guard lock(maker_mutex());
  if (made) return false;
  maker() = std::move(make);
  return true;
}

}  // namespace proxy_manager
