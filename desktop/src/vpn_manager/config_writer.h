#pragma once
// The proxy core's configuration document for one connection: which value goes into each
// member, CDN mode for WebSocket nodes, the text form (keys sorted, two-space indentation, no
// final newline) and the console block around it, with the token kept off the console.
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include <nlohmann/json.hpp>

#include "common/result.h"
#include "records/reader.h"

namespace vpn_manager {

// What a connect hands to the writer.
struct VpnConfig {
  std::string node_ip;
  std::string node_port;
  std::string group_name;
  std::string user_token;
  std::string protocol;
  std::string extra;  // the node's extra settings as JSON text, empty for none
  uint64_t speed_limit = 0;  // Mbit/s, 0: none
  uint16_t socks5_port = 0;
  bool global_mode = false;
};

// The node's extra settings: an object with these keys, or an array of them in this order.
struct NodeExtraConfig {
  std::optional<std::string> cf_ips;
  std::optional<std::string> ws_tls;
  std::optional<std::string> ws_path;
  std::optional<std::string> server_addr;
};

common::Result<NodeExtraConfig> read_node_extra(std::string_view extra);
// "NodeExtraConfig { cf_ips: \"a,b\", ws_tls: none, ... }" for the console.
std::string debug_text(const NodeExtraConfig& extra);

// Full Unicode lower-casing.
std::string lower_case(std::string_view text);

// The document text, or "生成配置失败: " + the writer's reason.
common::Result<std::string> generate_tavro_config(const VpnConfig& config);
common::Result<std::string> finalize_tavro_config(const nlohmann::json& client);

// A copy of a document text for the console: the client's token replaced (`mask`) or removed.
enum class TokenInEcho { kMasked, kLeftOut };
std::string echo_text(const nlohmann::json& document, TokenInEcho how);

}  // namespace vpn_manager

template <>
struct records::Schema<vpn_manager::NodeExtraConfig> {
  static constexpr std::string_view kName = "NodeExtraConfig";
  // Defaulted optionals: null is absent, and an array may end before the last field.
  static constexpr auto kFields = std::make_tuple(
      records::defaulted("cf_ips", &vpn_manager::NodeExtraConfig::cf_ips),
      records::defaulted("ws_tls", &vpn_manager::NodeExtraConfig::ws_tls),
      records::defaulted("ws_path", &vpn_manager::NodeExtraConfig::ws_path),
      records::defaulted("server_addr", &vpn_manager::NodeExtraConfig::server_addr));
};
