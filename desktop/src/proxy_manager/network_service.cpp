/*
 * Finds the network service that carries the traffic by mapping the default route's interface to a
 * hardware port, and searches the enabled services when that gives nothing. The parsers work on
 * lines already split and run no tools; get_primary_network_service runs the tools and passes them
 * the output. A route tool that cannot be run ends the lookup with an error, while one that exits
 * with a failure only moves it on to the service list.
 */
#include "proxy_manager/network_service.h"

#include "proxy_manager/text.h"

namespace proxy_manager::macos {

std::vector<std::string> route_interfaces(const std::vector<std::string>& lines) {
  std::vector<std::string> names;
  for (const auto& line : lines) {
    if (!text::trim(line).starts_with("interface:")) continue;
    const auto colon = line.find(':');
    // A second colon ends the name: "interface: en1:x" gives en1.
    const auto next = line.find(':', colon + 1);
    const auto name = std::string_view(line).substr(
        colon + 1, next == std::string::npos ? std::string::npos : next - colon - 1);
    names.emplace_back(text::trim(name));
  }
  return names;
}

std::optional<std::string> port_for_device(const std::vector<std::string>& lines,
                                           std::string_view device) {
  // Without this, a bare "Device:" line would match an empty name.
  if (device.empty()) return std::nullopt;
  constexpr std::string_view kPort = "Hardware Port:";
  constexpr std::string_view kDevice = "Device:";
  std::string port;
  for (const auto& line : lines) {
    if (line.starts_with(kPort)) {
      // Applies to the Device lines that follow, until the next port line.
      port = std::string(text::trim(text::remove_all(line, kPort)));
    } else if (line.starts_with(kDevice) &&
               text::trim(std::string_view(line).substr(kDevice.size())) == device) {
      return port;
    }
  }
  return std::nullopt;
}

std::optional<std::string> choose_service(const std::vector<std::string>& lines) {
  std::vector<std::string_view> usable;
  // Index 0 is the header line.
  for (std::size_t i = 1; i < lines.size(); ++i) {
    const auto name = text::trim(lines[i]);
    if (!name.empty() && !name.starts_with("*")) usable.push_back(name);
  }
  // Services form the outer loop, so list order decides and not the order of the kinds.
  for (auto name : usable) {
    for (std::string_view kind : {"Wi-Fi", "Ethernet", "USB 10/100/1000 LAN"}) {
      if (name.find(kind) != std::string_view::npos) return std::string(name);
    }
  }
  if (!usable.empty()) return std::string(usable.front());
  return std::nullopt;
}

common::Result<std::string> get_primary_network_service(process::Runner& runner,
                                                         const Tools& tools) {
  auto route = runner.run({tools.route, {"get", "default"}});
  if (!route.ok()) return common::Err{"获取默认路由失败: " + route.error()};
  if (route->success()) {
    for (const auto& device : route_interfaces(process::split_lines(route->out))) {
      auto ports = runner.run({tools.networksetup, {"-listallhardwareports"}});
      // A failed listing is no error here; the service list can still give an answer.
      if (!ports.ok() || !ports->success()) continue;
      if (auto port = port_for_device(process::split_lines(ports->out), device)) return *port;
    }
  }
  auto list = runner.run({tools.networksetup, {"-listallnetworkservices"}});
  if (!list.ok()) return common::Err{"获取网络服务列表失败: " + list.error()};
  if (!list->success()) return common::Err{"获取网络服务列表失败"};
  if (auto service = choose_service(process::split_lines(list->out))) return *service;
  return common::Err{"未找到有效的网络服务"};
}

}  // namespace proxy_manager::macos
