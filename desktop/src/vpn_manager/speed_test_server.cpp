/*
 * Builds the JSON bodies of speed tests and chooses their request time-outs. Batch entries go
 * through to_json, which keeps the protocol's case and writes absent values as null; the single
 * body lower-cases the protocol and leaves out absent keys other than the token.
 */
#include "vpn_manager/speed_test_server.h"

#include <limits>

#include "vpn_manager/config_writer.h"

namespace vpn_manager {

using nlohmann::json;

namespace {
template <class T>
json or_null(const std::optional<T>& v) {
  return v ? json(*v) : json(nullptr);
}
}  // namespace

json to_json(const SpeedTestServer& s) {
  return {{"id", or_null(s.id)},         {"server_addr", s.server_addr}, {"token", or_null(s.token)},
          {"encrypt", s.encrypt},        {"protocol", s.protocol},       {"ws_ip", or_null(s.ws_ip)},
          {"ws_tls", or_null(s.ws_tls)}, {"test_url", s.test_url}};
}

json single_test_body(const SpeedTestServer& s, std::optional<uint64_t> timeout) {
  json body = {{"server_addr", s.server_addr},
               {"token", s.token.value_or("")},
               {"encrypt", s.encrypt},
               {"protocol", lower_case(s.protocol)},
               {"timeout", timeout.value_or(10)},
               {"test_url", s.test_url}};
  if (s.id) body["id"] = *s.id;
  if (s.ws_ip) body["ws_ip"] = *s.ws_ip;
  if (s.ws_tls) body["ws_tls"] = *s.ws_tls;
  return body;
}

json batch_body(const std::vector<SpeedTestServer>& servers, std::optional<uint64_t> timeout) {
  // An explicit array keeps an empty server list as []; a default json value would be sent as
  // null.
  json list = json::array();
  for (const auto& s : servers) list.push_back(to_json(s));
  return {{"servers", std::move(list)}, {"timeout", timeout.value_or(4)}};
}

uint64_t single_request_timeout(std::optional<uint64_t> timeout) { return timeout.value_or(4); }

uint64_t batch_request_timeout(std::optional<uint64_t> timeout) {
  if (!timeout) return 14;
  constexpr uint64_t kMax = std::numeric_limits<uint64_t>::max();
  // Compares against kMax - 10 because adding first could wrap: 2 gives 12, and kMax - 3 gives
  // kMax.
  return *timeout > kMax - 10 ? kMax : *timeout + 10;
}

}  // namespace vpn_manager
