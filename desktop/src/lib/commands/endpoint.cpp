/*
 * Runs endpoint discovery and reads or replaces the encrypted HTTP client's current endpoint.
 * Discovery hands its result on whole, while the other two obtain the shared client first and
 * return its error text if it cannot be had.
 */
#include "lib/commands/endpoint.h"

#include "encrypted_http/encrypted_http_client.h"
#include "jsonrpc_client/domain_discovery.h"
#include "lib/commands/answer.h"

namespace lib {
namespace {
using nlohmann::json;
}  // namespace

// Discovery's texts reach the page unprefixed.
Outcome FetchDomainItemsAndSpeedtest(platform::Shell&, std::string domain) {
  auto run = jsonrpc_client::fetch_domain_items_and_speedtest(domain);
  if (!run) return Outcome::Error(run.error());
  return std::move(*run);
}

// These two touch only the encrypted HTTP client's cells: no JSON-RPC lock.
Outcome GetCurrentServer(platform::Shell&) {
  auto http = encrypted_http::ENCRYPTED_HTTP_CLIENT();
  if (!http) return Outcome::Error(http.error());
  // Either value may be unset and then shows as null.
  const auto address = (*http)->get_current_address();
  const auto ip = (*http)->get_current_ip();
  return json{{"address", OrNull(address)}, {"ip", OrNull(ip)}};
}

// The stored address is also the one ReportSalesEvent prefers over the base address. The answer
// repeats the arguments and does not read them back.
Outcome SetServer(platform::Shell&, SetServerParams params) {
  auto http = encrypted_http::ENCRYPTED_HTTP_CLIENT();
  if (!http) return Outcome::Error(http.error());
  (*http)->set_server(params.address, params.ip);
  return json{{"success", true}, {"address", params.address}, {"ip", params.ip}};
}

}  // namespace lib
