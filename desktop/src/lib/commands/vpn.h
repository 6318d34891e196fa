#pragma once
// The VPN commands: connect, disconnect, status, the proxy report, the exit clean-up, and the
// clean-up of the application's exit paths (window close, termination signals).
#include <cstdint>
#include <optional>
#include <string>

#include "lib/dispatcher.h"
#include "records/reader.h"

namespace lib {

struct VpnConnectParams {
  std::string domain;
  std::string port;
  std::string group_name;
  std::string agent_protocol;
  std::string user_token;
  std::string smart_mode;
  std::optional<std::string> extra;
  std::optional<uint64_t> speed_limit;
};

Outcome VpnConnect(platform::Shell& shell, VpnConnectParams params);
Outcome VpnDisconnect(platform::Shell& shell);
Outcome VpnStatus(platform::Shell& shell);
Outcome CheckProxyStatus(platform::Shell& shell);
Outcome CleanupOnExit(platform::Shell& shell);

// Stops a running tunnel client and puts the system proxy back for good (a connect finishing
// later no longer sets it); prints its lines. Never fails.
void cleanup_vpn_on_close();

}  // namespace lib

template <>
struct records::Schema<lib::VpnConnectParams> {
  static constexpr std::string_view kName = "VpnConnectParams";
  // Read in text order, refusing a key given twice (nested server records too).
  static constexpr records::Duplicates kDuplicates = records::Duplicates::kKept;
  static constexpr auto kFields = std::make_tuple(
      records::required("domain", &lib::VpnConnectParams::domain),
      records::required("port", &lib::VpnConnectParams::port),
      records::required("group_name", &lib::VpnConnectParams::group_name),
      records::required("agent_protocol", &lib::VpnConnectParams::agent_protocol),
      records::required("user_token", &lib::VpnConnectParams::user_token),
      records::required("smart_mode", &lib::VpnConnectParams::smart_mode),
      records::optional("extra", &lib::VpnConnectParams::extra),
      records::optional("speed_limit", &lib::VpnConnectParams::speed_limit));
};
