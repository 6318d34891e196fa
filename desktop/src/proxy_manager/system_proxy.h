#pragma once
// One platform's way of reading and changing the system SOCKS proxy. ProxyManager keeps the
// saved state, the order of operations and the locks; a variant only runs its tools.
#include <cstdint>
#include <functional>
#include <string>

#include "common/result.h"
#include "proxy_manager/original_proxy_state.h"

namespace proxy_manager {

// Where progress lines go (standard output in the application).
using Print = std::function<void(const std::string& line)>;
Print stdout_print();

class SystemProxy {
 public:
  virtual ~SystemProxy() = default;

  // The current setting as a set saves it; an error stops the set before anything is saved.
  virtual common::Result<OriginalProxyState> read_current() = 0;
  // Whether a setting read by read_current is this program's own.
  virtual bool is_own(const OriginalProxyState& found) const = 0;
  // What the set is about to change (macOS: the service, looked up again); kept with the saved
  // state. Empty where there is nothing to choose.
  virtual common::Result<std::string> target() { return std::string(); }
  // Points the setting at host:port.
  virtual common::Status apply(const std::string& target, const std::string& host,
                               uint16_t port) = 0;
  // Writes a saved setting back.
  virtual common::Status restore(const OriginalProxyState& saved) = 0;
  // The switch-off when nothing is saved: changes something only when the current setting is
  // this program's own (a crash's leftover), never a proxy the user set up.
  virtual common::Status switch_off_own() = 0;
  // Runs after a clean-up emptied the saved state.
  virtual common::Status verify_cleared() { return common::ok_status(); }
  // The status report; never fails.
  virtual std::string status_report() { return "非Windows系统"; }
};

}  // namespace proxy_manager
