#pragma once
// Points the system SOCKS proxy at the proxy core and puts back what it found there.
//
// Each public operation holds the operation lock for its whole run, so a set and a restore never
// interleave their tool runs; waiters go in the order they came. The saved state has its own
// short lock. Once the final clean-up has begun, a set changes nothing.
#include <atomic>
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>

#include "common/cell.h"
#include "common/fifo_mutex.h"
#include "common/result.h"
#include "proxy_manager/original_proxy_state.h"
#include "proxy_manager/system_proxy.h"

namespace proxy_manager {

class ProxyManager {
 public:
  explicit ProxyManager(std::unique_ptr<SystemProxy> system);

  // Saves the current setting, then points it at host:port and switches it on.
  common::Status set_system_proxy(const std::string& host, uint16_t port);
  // Writes the saved setting back (the slot stays), or with nothing saved switches off this
  // program's own setting.
  common::Status restore_system_proxy();
  // The restore, then, when it succeeded, forgets the saved setting.
  common::Status cleanup();
  // The clean-up of the exit paths: from its start on, sets change nothing; a running operation
  // is waited for first.
  common::Status final_cleanup();
  std::string check_current_proxy_status();

  std::optional<OriginalProxyState> original_state() const { return original_state_.get(); }
  // Whether the final clean-up has begun.
  bool closed() const { return closed_; }

 private:
  common::Status restore_unlocked();
  common::Status cleanup_unlocked();
  void save_original_state(OriginalProxyState found);

  std::unique_ptr<SystemProxy> system_;
  common::FifoMutex operation_;
  common::Cell<std::optional<OriginalProxyState>> original_state_;
  std::atomic<bool> closed_{false};
};

// The build platform's variant with the system's tools and the application's runner.
std::unique_ptr<ProxyManager> make_platform_proxy_manager();

// The application's manager, made on first use.
ProxyManager& PROXY_MANAGER();
// Decides what PROXY_MANAGER makes (tests); false once it was made.
bool preset_proxy_manager(std::function<std::unique_ptr<ProxyManager>()> make);

}  // namespace proxy_manager
