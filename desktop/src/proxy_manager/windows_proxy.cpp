/*
 * Reads and changes the current user's proxy values in the registry by running reg, then notifies
 * the system. A set writes the server, the switch and the bypass list; a restore writes back or
 * deletes what was found before. Failures of the switch or of a server write end the operation
 * with an error, while deletions, bypass writes and notifications are run without looking at their
 * outcome. Clean-up paths read the setting again first and change it only when its server is this
 * program's own address.
 */
#include "proxy_manager/windows_proxy.h"

#include "proxy_manager/text.h"
#include "proxy_manager/tool.h"

namespace proxy_manager::windows {
namespace {

constexpr const char* kEnable = "ProxyEnable";
constexpr const char* kServer = "ProxyServer";
constexpr const char* kOverride = "ProxyOverride";

// The whole trimmed text must match: a value of 16 is shown as 0x10 and counts as off.
bool is_on(const std::string& enable_text) { return text::trim(enable_text) == "0x1"; }

}  // namespace

Tools system_tools(const std::string& system_root) {
  const std::string dir = system_root + "\\System32\\";
  return {dir + "reg.exe", dir + "rundll32.exe",
          dir + "WindowsPowerShell\\v1.0\\powershell.exe"};
}

std::optional<std::string> registry_value(const std::vector<std::string>& lines,
                                          std::string_view name) {
  for (const auto& line : lines) {
    if (line.find(name) == std::string::npos) continue;
    const auto pieces = text::split_blanks(line);
    // A line with a name and type but no data has two pieces and is passed over, and the search
    // goes on with later lines.
    if (pieces.size() <= 2) continue;
    std::string value = pieces[2];
    // Data may itself hold blanks. Runs of them collapse here, so "a  b" is read as "a b".
    for (std::size_t i = 3; i < pieces.size(); ++i) value += " " + pieces[i];
    return value;
  }
  return std::nullopt;
}

WindowsProxy::WindowsProxy(Tools tools, process::Runner& runner, Print print, Sleep sleep)
    : tools_(std::move(tools)), runner_(runner), print_(std::move(print)), sleep_(std::move(sleep)) {}

common::Result<std::string> WindowsProxy::query_windows_registry(const std::string& key,
                                                                 const std::string& name) {
  auto run = runner_.run({tools_.reg, {"query", key, "/v", name}});
  // Three texts keep the causes apart: the run itself failed, reg exited non-zero (as it does for
  // a missing value), or its output held no data for the name.
  if (!run.ok()) return common::Err{"查询注册表失败: " + run.error()};
  if (!run->success()) return common::Err{"注册表查询失败"};
  if (auto value = registry_value(process::split_lines(run->out), name)) return *value;
  return common::Err{"未找到注册表值"};
}

process::Command WindowsProxy::add(const std::string& name, const std::string& type,
                                   const std::string& data) {
  // /f overwrites without asking; otherwise reg would prompt when the value already exists.
  return {tools_.reg, {"add", kKey, "/v", name, "/t", type, "/d", data, "/f"}};
}

process::Command WindowsProxy::remove(const std::string& name) {
  return {tools_.reg, {"delete", kKey, "/v", name, "/f"}};
}

void WindowsProxy::notify_windows_proxy_change() {
  // Each runs whatever the one before did.
  runner_.run({tools_.rundll32, {"wininet.dll,InternetSetOption"}});
  runner_.run({tools_.rundll32, {"wininet.dll,InternetSetOptionW", "0", "37", "0", "0"}});
  runner_.run({tools_.powershell,
               {"-Command",
                std::string("& {[Microsoft.Win32.Registry]::SetValue('") + kKey +
                    "', 'ProxySettingsPerUser', 1, 'DWord')}"}});
  // Blocks the caller for kNotifyWait, 100 ms, on each change. The sleep is passed in, so a test
  // can note the wait instead of spending it.
  sleep_(kNotifyWait);
}

common::Result<OriginalProxyState> WindowsProxy::read_current() {
  auto enable = query_windows_registry(kKey, kEnable);
  // Without a readable switch there is no state to save, so the error goes up and the other two
  // values are not queried.
  if (!enable) return common::Err{enable.error()};
  OriginalProxyState state;
  state.enabled = is_on(*enable);
  // A server or bypass that cannot be read is left unset, which restore() later answers by
  // deleting the value.
  if (auto server = query_windows_registry(kKey, kServer)) state.server = *server;
  if (auto bypass = query_windows_registry(kKey, kOverride)) state.bypass = *bypass;
  return state;
}

bool WindowsProxy::is_own(const OriginalProxyState& found) const {
  // Compares the address alone, not the switch, so this program's address counts as own even when
  // switched off. An unset server never matches.
  return found.server == std::string(kOwnHost) + ":" + std::to_string(kOwnPort);
}

common::Status WindowsProxy::apply(const std::string&, const std::string& host, uint16_t port) {
  const std::string proxy = host + ":" + std::to_string(port);
  // The server is written before the switch, so the proxy is not turned on while it still points
  // at an earlier address.
  auto server = run_change(runner_, add(kServer, "REG_SZ", proxy),
                           {"设置代理服务器失败: ", "设置Windows代理服务器失败", false});
  if (!server) return server;
  auto enable = run_change(runner_, add(kEnable, "REG_DWORD", "1"),
                           {"启用代理失败: ", "启用Windows代理失败", false});
  if (!enable) return enable;
  // The proxy works without the bypass list, so a failed write does not fail the set.
  runner_.run(add(kOverride, "REG_SZ", kBypass));
  notify_windows_proxy_change();
  print_("Windows系统代理已设置为: " + proxy);
  return common::ok_status();
}

common::Status WindowsProxy::restore(const OriginalProxyState& saved) {
  // Puts back the saved switch, on or off, rather than just turning the proxy off. An error here
  // returns before the other values are touched and before programs are notified.
  auto enable = run_change(runner_, add(kEnable, "REG_DWORD", saved.enabled ? "1" : "0"),
                           {"恢复代理启用状态失败: ", "恢复Windows代理启用状态失败", false});
  if (!enable) return enable;
  // Unset and empty are treated alike: the value is deleted rather than written as an empty
  // string.
  if (saved.server.value_or("").empty()) {
    // The outcome is ignored because reg also fails when the value is already gone.
    runner_.run(remove(kServer));
  } else {
    auto server = run_change(runner_, add(kServer, "REG_SZ", *saved.server),
                             {"恢复代理服务器失败: ", "恢复Windows代理服务器失败", false});
    if (!server) return server;
  }
  if (saved.bypass.value_or("").empty()) {
    runner_.run(remove(kOverride));
  } else {
    runner_.run(add(kOverride, "REG_SZ", *saved.bypass));
  }
  notify_windows_proxy_change();
  print_("Windows系统代理已恢复到原始状态");
  return common::ok_status();
}

common::Status WindowsProxy::disable_windows_proxy() {
  // Only the switch decides success; once it is off, the deletions below just tidy up.
  auto enable = run_change(runner_, add(kEnable, "REG_DWORD", "0"),
                           {"禁用代理失败: ", "禁用Windows代理失败", false});
  if (!enable) return enable;
  runner_.run(remove(kServer));
  runner_.run(remove(kOverride));
  notify_windows_proxy_change();
  print_("Windows系统代理已禁用并清空配置");
  return common::ok_status();
}

common::Status WindowsProxy::switch_off_own() {
  auto current = read_current();
  // A setting that cannot be read is not known to be this program's, so it is left alone and
  // reported as success.
  if (!current || !is_own(*current)) return common::ok_status();
  return disable_windows_proxy();
}

common::Status WindowsProxy::verify_cleared() {
  print_("验证Windows代理是否已清理...");
  auto current = read_current();
  // An unreadable setting counts as off here. The switch is looked at before the address, so a
  // disabled proxy gets the message below whoever owns it.
  if (!current || !current->enabled) {
    print_("代理已正确禁用");
    return common::ok_status();
  }
  // Switched on, but at a proxy the user set up: left as it is.
  if (!is_own(*current)) return common::ok_status();
  print_("警告: 代理仍然启用，尝试强制禁用...");
  // Writes only the switch; the server and bypass values stay as they are.
  auto force = run_change(runner_, add(kEnable, "REG_DWORD", "0"),
                          {"强制禁用代理失败: ", "强制禁用代理失败", false});
  if (!force) return force;
  notify_windows_proxy_change();
  print_("已强制禁用代理");
  return common::ok_status();
}

std::string WindowsProxy::status_report() {
  print_("=== 检查Windows代理状态 ===");
  // Stays false when the query fails, so an unreadable switch is reported as off.
  bool enabled = false;
  if (auto enable = query_windows_registry(kKey, kEnable)) {
    print_("ProxyEnable: " + *enable);
    enabled = is_on(*enable);
  } else {
    print_("无法读取ProxyEnable: " + enable.error());
  }
  std::string server_text = "未设置";
  // Queried even if the switch could not be read, so each failure gets its own printed line and
  // the report still has both parts.
  if (auto server = query_windows_registry(kKey, kServer)) {
    print_("ProxyServer: " + *server);
    server_text = *server;
  } else {
    print_("无法读取ProxyServer: " + server.error());
  }
  print_("========================");
  return std::string("代理启用: ") + (enabled ? "true" : "false") + "\n代理服务器: " + server_text;
}

}  // namespace proxy_manager::windows
