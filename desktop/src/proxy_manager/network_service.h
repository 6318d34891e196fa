#pragma once
// macOS keeps proxy settings per network service: the service that carries the traffic is the
// one whose device is the default route's interface, else one picked from the service list.
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "common/result.h"
#include "process/runner.h"

namespace proxy_manager::macos {

struct Tools {
  std::string networksetup = "/usr/sbin/networksetup";
  std::string route = "/sbin/route";
};

// Interfaces named by the "interface:" lines of `route get default`, in order.
std::vector<std::string> route_interfaces(const std::vector<std::string>& lines);
// The hardware port whose "Device:" line names exactly `device`; an empty device names none.
std::optional<std::string> port_for_device(const std::vector<std::string>& lines,
                                           std::string_view device);
// From `-listallnetworkservices`: after the header line, the first enabled Wi-Fi, Ethernet or
// USB LAN service, else the first enabled one.
std::optional<std::string> choose_service(const std::vector<std::string>& lines);

common::Result<std::string> get_primary_network_service(process::Runner& runner, const Tools& tools);

}  // namespace proxy_manager::macos
