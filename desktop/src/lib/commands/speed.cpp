/*
 * Turns the page's speed-test requests into calls on the process-wide VPN manager. to_server fills
 * in what a target leaves out, the manager tests with the shell's resource directory, and From
 * maps its Result to an Outcome, passing an error text on without a prefix.
 */
#include "lib/commands/speed.h"

#include "deploy/settings.h"
#include "vpn_manager/vpn_manager.h"

namespace lib {

namespace {
Outcome From(common::Result<nlohmann::json> r) {
  if (!r) return Outcome::Error(r.error());
  return std::move(r).value();
}
}  // namespace

vpn_manager::SpeedTestServer to_server(const SpeedTestParams& p) {
  vpn_manager::SpeedTestServer s;
  s.id = p.id;
  s.server_addr = p.server_addr;
  s.token = p.token;
  // Defaults replace absent values only: an explicit false, or an empty protocol text, goes
  // through as given.
  s.encrypt = p.encrypt.value_or(true);
  s.protocol = p.protocol.value_or("tcp");
  s.ws_ip = p.ws_ip;
  s.ws_tls = p.ws_tls;
  s.test_url = p.test_url.value_or(std::string(deploy::kProbeUrl));
  return s;
}

Outcome SpeedTest(platform::Shell& shell, SpeedTestParams params) {
  auto& manager = vpn_manager::VPN_MANAGER();
  return From(manager.speed_test_single(shell.ResourceDir(), to_server(params), params.timeout));
}

Outcome SpeedTestBatch(platform::Shell& shell, SpeedBatchParams params) {
  auto& manager = vpn_manager::VPN_MANAGER();
  std::vector<vpn_manager::SpeedTestServer> servers;
  servers.reserve(params.servers.size());
  for (const auto& p : params.servers) servers.push_back(to_server(p));
  // One time-out covers the call: a timeout of 5 on a single server in the list has no effect.
  return From(manager.speed_test_batch(shell.ResourceDir(), servers, params.timeout));
}

Outcome SpeedFastest(platform::Shell& shell) {
  return From(vpn_manager::VPN_MANAGER().speed_fastest(shell.ResourceDir()));
}

}  // namespace lib
