#pragma once
// The configuration document of one tunnel client, as sent in the control API's start request.
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include <nlohmann/json_fwd.hpp>

namespace config {

struct Rule {
  std::string type;    // "domain", "ip" or "geoip"
  std::string match;
  std::string action;  // "proxy", "direct" or "block"
};

struct RoutingConfig {
  bool builtin_mode = false;
  std::string routing_mode;
  std::string chinese_action;
  std::string foreign_action;
  // Absent (or null) differs from an empty list: the control API echoes null for the first.
  std::optional<std::vector<Rule>> rules;
};

struct ClientConfig {
  std::int64_t socks5_port = 0;  // signed: a negative port decodes and is refused when binding
  std::string server_addr;
  std::string token;
  std::string protocol;
  std::string ws_path;
  std::string ws_ip;
  bool ws_tls = false;
  bool enable_udp = false;
  std::uint64_t speed_limit = 0;  // Mbit/s, 0 for none
  // The fakedns member's raw JSON text as given ("null" for an explicit null), white space
  // between tokens removed and < > & in strings escaped; nullopt when absent. It is interpreted
  // only when the client starts (ParseFakeDNSConfig).
  std::optional<std::string> fakedns;
  RoutingConfig routing;
};

struct Config {
  std::string log_level;
  ClientConfig client;
};

struct FakeDNSConfig {
  bool enabled = false;
  std::int64_t listen_port = 0;
  std::string listen_addr;
  std::string ip_pool;
  std::string ipv6_pool;
  bool prefer_ipv6 = false;
  std::int64_t cache_size = 0;
  std::int64_t ttl = 0;
  bool persist = false;       // read but not used
  std::string persist_path;   // read but not used
};

// The defaults record: enabled, 127.0.0.1:5356, 198.18.0.0/16 and fc00::/64, 10000 mappings,
// TTL 3600.
FakeDNSConfig DefaultFakeDNSConfig();

// Interprets the raw fakedns member (empty for an absent one). Never fails: anything that does
// not decode as settings gives the defaults.
FakeDNSConfig ParseFakeDNSConfig(std::string_view raw);

// Decodes a parsed document into out. Returns the reader's error text when a member has the
// wrong type; null (for the document or any member) counts as absent. text, when given, is the
// document's own text, from which the fakedns member is kept as it was written.
std::optional<std::string> Decode(const nlohmann::ordered_json& doc, Config& out,
                                  std::string_view text = {});

// Parses and decodes a document text; a syntax error (an empty text included) is refused with
// the parser's message.
std::optional<std::string> DecodeText(std::string_view text, Config& out);

}  // namespace config
