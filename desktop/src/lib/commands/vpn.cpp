/*
 * Carries out the VPN commands by driving two process-wide objects in a fixed order: the VPN
 * manager for the tunnel and the proxy manager for the system proxy. Connecting starts the tunnel
 * first and then points the system proxy at its local SOCKS5 port; disconnecting and both
 * clean-ups stop the tunnel first and reset the proxy after it. A proxy error is printed to the
 * console and does not turn the command's answer into a failure.
 */
#include "lib/commands/vpn.h"

#include "proxy_manager/proxy_manager.h"
#include "vpn_manager/console.h"
#include "vpn_manager/vpn_manager.h"

namespace lib {

using nlohmann::json;
using vpn_manager::print_err;
using vpn_manager::print_out;

namespace {
constexpr const char* kProxyHost = "127.0.0.1";
}  // namespace

Outcome VpnConnect(platform::Shell& shell, VpnConnectParams p) {
  // Checked before anything starts, so an unknown mode leaves tunnel and proxy untouched. Of the
  // two accepted values, "smart2" turns global_mode on below and "smart1" leaves it off.
  if (p.smart_mode != "smart1" && p.smart_mode != "smart2") return Outcome::Error("无效的智能模式");
  vpn_manager::VpnConfig config;
  config.node_ip = p.domain;
  config.node_port = p.port;
  config.group_name = p.group_name;
  config.user_token = p.user_token;
  config.protocol = p.agent_protocol;
  config.extra = p.extra.value_or("");
  // An omitted limit and an explicit 0 look the same to the manager, as do an omitted extra and an
  // empty one.
  config.speed_limit = p.speed_limit.value_or(0);
  config.socks5_port = vpn_manager::kSocks5Port;
  config.global_mode = p.smart_mode == "smart2";

  auto id = vpn_manager::VPN_MANAGER().connect(shell.ResourceDir(), config);
  // Returning here skips the proxy step, so a connect that failed does not redirect the system's
  // traffic to the local port.
  if (!id) return Outcome::Error(id.error());

  const std::string port = std::to_string(vpn_manager::kSocks5Port);
  // The tunnel stays up when the proxy cannot be set: the page still gets the id and the port, and
  // the console asks for the proxy to be set by hand.
  if (auto set = proxy_manager::PROXY_MANAGER().set_system_proxy(kProxyHost, vpn_manager::kSocks5Port)) {
    print_out("VPN已连接并设置系统代理: 127.0.0.1:" + port);
  } else {
    print_err("设置系统代理失败: " + set.error());
    print_out("VPN已连接，但系统代理设置失败，请手动配置代理: 127.0.0.1:" + port);
  }
  return json{{"connection_id", *id}, {"proxy_port", vpn_manager::kSocks5Port}, {"success", true}};
}

Outcome VpnDisconnect(platform::Shell&) {
  auto& proxy = proxy_manager::PROXY_MANAGER();
  print_out("开始断开VPN连接...");
  // Called without asking is_connected first, unlike in the two clean-ups.
  vpn_manager::VPN_MANAGER().disconnect();
  print_out("断开前代理状态:");
  print_out(proxy.check_current_proxy_status());
  if (auto restored = proxy.restore_system_proxy()) {
    print_out("已调用恢复系统代理");
  } else {
    print_err("恢复系统代理失败: " + restored.error());
    print_out("尝试强制清理代理设置...");
  }
  print_out("执行强制代理清理验证...");
  // Runs after a successful restore too; the failure branch above only announces it.
  if (auto cleaned = proxy.cleanup(); !cleaned) print_err("强制清理代理设置失败: " + cleaned.error());
  print_out("最终代理状态:");
  print_out(proxy.check_current_proxy_status());
  print_out("VPN断开完成");
  return json{{"message", "已断开连接"}, {"success", true}};
}

Outcome VpnStatus(platform::Shell&) {
  auto& manager = vpn_manager::VPN_MANAGER();
  const bool connected = manager.is_connected();
  const auto id = manager.get_connection_id();
  // Without an id the key is still present, holding null.
  return json{{"connected", connected}, {"connection_id", id ? json(*id) : json(nullptr)}};
}

Outcome CheckProxyStatus(platform::Shell&) {
  return json{{"status", proxy_manager::PROXY_MANAGER().check_current_proxy_status()}};
}

Outcome CleanupOnExit(platform::Shell&) {
  print_out("正在执行应用退出清理...");
  auto& manager = vpn_manager::VPN_MANAGER();
  // Only the disconnect depends on a live tunnel. The proxy clean-up below runs either way, as the
  // setting can outlast the tunnel.
  if (manager.is_connected()) {
    manager.disconnect();
    print_out("VPN连接已清理");
  }
  // The page may call this while the application goes on: later connects still set the proxy.
  if (auto cleaned = proxy_manager::PROXY_MANAGER().cleanup()) {
    print_out("代理设置已清理");
  } else {
    print_err("清理代理设置失败: " + cleaned.error());
  }
  return json{{"message", "清理完成"}, {"success", true}};
}

void cleanup_vpn_on_close() {
  print_out("Executing VPN cleanup on window close...");
  auto& manager = vpn_manager::VPN_MANAGER();
  if (manager.is_connected()) {
    print_out("VPN is connected, disconnecting...");
    manager.disconnect();
    print_out("VPN disconnected successfully");
  } else {
    print_out("VPN not connected, skipping VPN disconnect");
  }
  // The application is leaving: the final clean-up also refuses a set from a connect that is
  // still under way, so the proxy cannot be left pointing at the core.
  if (auto cleaned = proxy_manager::PROXY_MANAGER().final_cleanup()) {
    print_out("Proxy settings cleaned up successfully");
  } else {
    print_err("Failed to cleanup proxy settings: " + cleaned.error());
  }
  print_out("Window close cleanup completed");
}

}  // namespace lib
