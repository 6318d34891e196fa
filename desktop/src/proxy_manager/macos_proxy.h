#pragma once
// The SOCKS proxy of a macOS network service, through networksetup.
#include "process/runner.h"
#include "proxy_manager/network_service.h"
#include "proxy_manager/system_proxy.h"

namespace proxy_manager::macos {

class MacosProxy : public SystemProxy {
 public:
  MacosProxy(Tools tools, process::Runner& runner, Print print);

  common::Result<OriginalProxyState> read_current() override;
  bool is_own(const OriginalProxyState& found) const override;
  common::Result<std::string> target() override;
  common::Status apply(const std::string& service, const std::string& host,
                       uint16_t port) override;
  common::Status restore(const OriginalProxyState& saved) override;
  common::Status switch_off_own() override;

  // The SOCKS setting of one service; a read that fails counts as off with no server.
  OriginalProxyState get_macos_proxy_state(const std::string& service);

 private:
  common::Status restore_macos_proxy(const OriginalProxyState& saved);
  common::Status disable_macos_proxy(const std::string& service);

  Tools tools_;
  process::Runner& runner_;
  Print print_;
};

}  // namespace proxy_manager::macos
