/*
 * Reads, sets and restores the SOCKS proxy of one network service by running networksetup. The
 * service comes from the caller or the saved state, or else is looked up as the primary one; a
 * failed lookup ends the operation with its error. A change sends the server first and any on or
 * off state after it, and stops at the first failed command. The closing message is printed only
 * when every command before it has succeeded.
 */
#include "proxy_manager/macos_proxy.h"

#include "proxy_manager/text.h"
#include "proxy_manager/tool.h"

namespace proxy_manager::macos {
namespace {

// "host:port" split at its last colon, so an IPv6 host keeps its own colons.
std::optional<std::pair<std::string, std::string>> host_and_port(
    const std::optional<std::string>& server) {
  if (!server) return std::nullopt;
  const auto colon = server->rfind(':');
  // Both halves must hold text: ":80" and "host:" give nothing, and restore_macos_proxy() then
  // switches the proxy off instead of writing half a server.
  if (colon == std::string::npos || colon == 0 || colon + 1 == server->size()) return std::nullopt;
  return std::pair{server->substr(0, colon), server->substr(colon + 1)};
}

}  // namespace

MacosProxy::MacosProxy(Tools tools, process::Runner& runner, Print print)
    : tools_(std::move(tools)), runner_(runner), print_(std::move(print)) {}

OriginalProxyState MacosProxy::get_macos_proxy_state(const std::string& service) {
  const process::Command read{tools_.networksetup, {"-getsocksfirewallproxy", service}};
  OriginalProxyState state;
  const auto first = output_of(runner_, read);
  // A read that fails counts as off; the caller gets no error for it.
  state.enabled = first && first->find("Enabled: Yes") != std::string::npos;
  // The server is read whatever "Enabled" says: a server that is set but off is restored too.
  if (const auto second = output_of(runner_, read)) {
    std::string host;
    std::string port;
    for (const auto& line : process::split_lines(*second)) {
      if (line.starts_with("Server:")) {
        host = text::trim(text::remove_all(line, "Server:"));
      } else if (line.starts_with("Port:")) {
        port = text::trim(text::remove_all(line, "Port:"));
      }
    }
    // Without both parts the server stays unset, so an empty "Server:" line is not saved as ":0".
    if (!host.empty() && !port.empty()) state.server = host + ":" + port;
  }
  return state;
}

common::Result<OriginalProxyState> MacosProxy::read_current() {
  auto service = get_primary_network_service(runner_, tools_);
  if (!service) return common::Err{service.error()};
  return get_macos_proxy_state(*service);
}

bool MacosProxy::is_own(const OriginalProxyState& found) const {
  // An unset server compares unequal, so a proxy that is on but has no full server is not own.
  return found.enabled && found.server == std::string(kOwnHost) + ":" + std::to_string(kOwnPort);
}

common::Result<std::string> MacosProxy::target() {
  return get_primary_network_service(runner_, tools_);
}

common::Status MacosProxy::apply(const std::string& service, const std::string& host,
                                 uint16_t port) {
  const auto port_text = std::to_string(port);
  auto set = run_change(runner_,
                        {tools_.networksetup, {"-setsocksfirewallproxy", service, host, port_text}},
                        {"设置macOS SOCKS代理失败: ", "设置macOS SOCKS代理失败: ", true});
  if (!set) return set;
  auto on = run_change(runner_,
                       {tools_.networksetup, {"-setsocksfirewallproxystate", service, "on"}},
                       {"启用macOS SOCKS代理失败: ", "启用macOS SOCKS代理失败: ", true});
  if (!on) return on;
  print_("macOS系统代理已设置为: " + host + ":" + port_text);
  return common::ok_status();
}

common::Status MacosProxy::restore(const OriginalProxyState& saved) {
  return restore_macos_proxy(saved);
}

common::Status MacosProxy::restore_macos_proxy(const OriginalProxyState& saved) {
  // The service the set changed, even when the default route has moved since.
  std::string service;
  if (saved.service) {
    service = *saved.service;
  } else {
    auto looked_up = get_primary_network_service(runner_, tools_);
    if (!looked_up) return common::Err{looked_up.error()};
    service = *looked_up;
  }
  const auto server = host_and_port(saved.server);
  // networksetup turns the proxy on when it is given a server. A server saved as off is therefore
  // written before the switch-off below, and one saved as on needs no further command.
  if (server) {
    auto set = run_change(
        runner_,
        {tools_.networksetup, {"-setsocksfirewallproxy", service, server->first, server->second}},
        {"恢复macOS代理失败: ", "恢复macOS代理失败", false});
    if (!set) return set;
  }
  // An "on" with no usable server would leave this program's server in place.
  if (!saved.enabled || !server) {
    auto off = disable_macos_proxy(service);
    if (!off) return off;
  }
  // After a switch-off this is the second message, following the one from disable_macos_proxy().
  print_("macOS系统代理已恢复到原始状态");
  return common::ok_status();
}

common::Status MacosProxy::disable_macos_proxy(const std::string& service) {
  auto off = run_change(runner_,
                        {tools_.networksetup, {"-setsocksfirewallproxystate", service, "off"}},
                        {"禁用macOS代理失败: ", "禁用macOS代理失败: ", true});
  if (!off) return off;
  print_("macOS系统代理已禁用");
  return common::ok_status();
}

common::Status MacosProxy::switch_off_own() {
  auto service = get_primary_network_service(runner_, tools_);
  if (!service) return common::Err{service.error()};
  // Only the service that is primary now is looked at; another proxy address, or a proxy that is
  // off, stays as it is.
  if (!is_own(get_macos_proxy_state(*service))) return common::ok_status();
  return disable_macos_proxy(*service);
}

}  // namespace proxy_manager::macos
