#pragma once
// The whole discovery run as the page's command starts it: report, lookup, probes, and the switch
// of both process-wide clients to the fastest healthy endpoint.
#include <string_view>

#include <nlohmann/json.hpp>

#include "common/result.h"

namespace jsonrpc_client {

// The run's DomainSpeedTestResponse as a JSON value, or the lookup's error text unchanged.
// Without a healthy endpoint neither client changes.
common::Result<nlohmann::json> fetch_domain_items_and_speedtest(std::string_view domain);

}  // namespace jsonrpc_client
