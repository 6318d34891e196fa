/*
 * Checks how the primary network service is found, by running get_primary_network_service against
 * fake tools that serve canned route, hardware-port and service texts. The first test covers
 * parsing and the fallback from route to service list, and compares the exact tool calls to show
 * which path was taken. The second covers tools that hang or cannot be started.
 */
#include "proxy_manager/network_service.h"

#include <gtest/gtest.h>

#include "proxy_manager/testing/fake_tools.h"

namespace {

using nlohmann::json;
using proxy_manager::testing::Call;
using proxy_manager::testing::kHangBound;
using proxy_manager::testing::FakeTools;

// Surrounds the interface line with the other lines of a route answer, several of which also
// contain colons, so only the "interface:" prefix can pick the right one.
std::string route_via(const std::string& interface_line) {
  return "   route to: default\ndestination: default\n       mask: default\n"
         "    gateway: 192.168.1.1\n" +
         interface_line + "\n      flags: <UP,GATEWAY,DONE,STATIC,PRCLONING>\n";
}

// en10 is listed before en1, so a containment test would pick the wrong port.
const std::string kPorts =
    "\nHardware Port: Thunderbolt Ethernet\nDevice: en10\nEthernet Address: a0:ce:c8:00:00:01\n"
    "\nHardware Port: Wi-Fi\nDevice: en1\nEthernet Address: 3c:22:fb:00:00:02\n"
    "\nHardware Port: Ethernet\nDevice: en0  \nEthernet Address: 3c:22:fb:00:00:03\n";
// Thunderbolt Bridge comes first but matches none of the preferred kinds, so choosing Wi-Fi shows
// that the preference beats the list order.
const std::string kServices =
    "An asterisk (*) denotes that a network service is disabled.\nThunderbolt Bridge\nWi-Fi\n";

const Call kRoute = {"route", "get", "default"};
const Call kPortsCall = {"networksetup", "-listallhardwareports"};
const Call kListCall = {"networksetup", "-listallnetworkservices"};

// The calls tell apart results that look the same: "Wi-Fi" can come from the port listing or from
// the service list, and only the latter ends with the list call.
struct LookupCase {
  std::string name;
  json state;
  std::string want;  // the service, or the error text
  bool fails;
  std::vector<Call> calls;
};

// A state gives the tools' output, "route_status" makes route exit with a failure, and "script"
// overrides a single command. With utun3 and then en0 the port listing runs twice, once per
// interface, and the second run finds Ethernet. In "header, USB 10/100/1000 LAN, Wi-Fi, Ethernet"
// the USB service wins because it is listed first.
TEST(PrimaryNetworkService, FromTheDefaultRouteOrTheServiceList) {
  const LookupCase cases[] = {
      {"device matched exactly, not inside en10",
       {{"route", route_via("  interface: en1")}, {"hardware_ports", kPorts}},
       "Wi-Fi", false, {kRoute, kPortsCall}},
      {"trailing blanks of a Device line",
       {{"route", route_via("  interface: en0")}, {"hardware_ports", kPorts}},
       "Ethernet", false, {kRoute, kPortsCall}},
      {"crlf output and a second colon",
       {{"route", "  interface: en1:x\r\n"}, {"hardware_ports", kPorts}},
       "Wi-Fi", false, {kRoute, kPortsCall}},
      {"tunnel interface without a port falls back to the list",
       {{"route", route_via("  interface: utun3")}, {"hardware_ports", kPorts},
        {"services", kServices}},
       "Wi-Fi", false, {kRoute, kPortsCall, kListCall}},
      {"empty interface matches no device",
       {{"route", route_via("  interface:")}, {"hardware_ports", kPorts}, {"services", kServices}},
       "Wi-Fi", false, {kRoute, kPortsCall, kListCall}},
      {"each interface line is mapped in turn",
       {{"route", "interface: utun3\ninterface: en0\n"}, {"hardware_ports", kPorts}},
       "Ethernet", false, {kRoute, kPortsCall, kPortsCall}},
      {"Device and Hardware Port lines are tested untrimmed",
       {{"route", "interface: en1\n"},
        {"hardware_ports", "Hardware Port: Wi-Fi\n Device: en1\n Hardware Port: X\nDevice: en1\n"}},
       "Wi-Fi", false, {kRoute, kPortsCall}},
      {"failed hardware-port listing falls back",
       {{"route", "interface: en1\n"}, {"services", kServices},
        {"script", {{"networksetup -listallhardwareports", {{"status", 1}}}}}},
       "Wi-Fi", false, {kRoute, kPortsCall, kListCall}},
      {"no default route",
       {{"route_status", 1}, {"services", "header\nWi-Fi\n"}},
       "Wi-Fi", false, {kRoute, kListCall}},
      {"earliest listed service wins, not the earliest word",
       {{"route_status", 1}, {"services", "header\n  USB 10/100/1000 LAN  \nWi-Fi\nEthernet\n"}},
       "USB 10/100/1000 LAN", false, {kRoute, kListCall}},
      {"first line is skipped even when it is a service",
       {{"route_status", 1}, {"services", "Wi-Fi\nBluetooth PAN\n"}},
       "Bluetooth PAN", false, {kRoute, kListCall}},
      {"disabled Wi-Fi: the second pass takes the other service",
       {{"route_status", 1}, {"services", "header\n*Wi-Fi\n\nBluetooth PAN\n"}},
       "Bluetooth PAN", false, {kRoute, kListCall}},
      {"only disabled services",
       {{"route_status", 1}, {"services", "header\n*Wi-Fi\n*Ethernet\n"}},
       "未找到有效的网络服务", true, {kRoute, kListCall}},
      {"service list fails",
       {{"route_status", 1}, {"script", {{"networksetup -listallnetworkservices", {{"status", 1}}}}}},
       "获取网络服务列表失败", true, {kRoute, kListCall}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    FakeTools fakes(c.state);
    auto got = proxy_manager::macos::get_primary_network_service(process::default_runner(),
                                                                 fakes.macos());
    // Prints the service or the error text when the outcome is not the expected one.
    ASSERT_EQ(got.ok(), !c.fails) << (got.ok() ? *got : got.error());
    EXPECT_EQ(got.ok() ? *got : got.error(), c.want);
    EXPECT_EQ(fakes.log(), c.calls);
  }
}

// A route that does not start or finish is an error at once. A networksetup that cannot start is
// passed over during the port listing, so the error reported comes from the later service list.
TEST(PrimaryNetworkService, ToolsThatCannotStartOrHang) {
  FakeTools fakes({{"route", "interface: en1\n"}, {"hardware_ports", kPorts},
                   {"script", {{"route", {{"hang", true}}}}}});
  const std::string missing = fakes.dir() + "/missing";
  // Tool paths are given as networksetup, then route, following the field order of Tools.
  struct Case {
    std::string name;
    proxy_manager::macos::Tools tools;
    std::string want;
  } cases[] = {
      {"hanging route", fakes.macos(), "获取默认路由失败: timed out after 3 s"},
      {"route cannot start", {fakes.macos().networksetup, missing},
       "获取默认路由失败: No such file or directory"},
      {"networksetup cannot start", {missing, fakes.macos().route},
       "获取网络服务列表失败: No such file or directory"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // The cases share one fake, and only the first needs the scripted hang. Later ones remove it,
    // so the hanging case has to stay first; removing it again does nothing.
    if (c.name != "hanging route") fakes.update([](json& s) { s.erase("script"); });
    // Limits how long the hanging route can hold up the test.
    process::PosixRunner runner(kHangBound);
    auto got = proxy_manager::macos::get_primary_network_service(runner, c.tools);
    ASSERT_FALSE(got.ok());
    EXPECT_EQ(got.error(), c.want);
  }
}

}  // namespace
