/*
 * Builds the proxy core's JSON configuration from the connection values and echoes its progress to
 * the console. The node's extra settings are read first; if they are empty or unreadable, the
 * defaults carry on. A WebSocket node with CDN addresses then gets its server, address, TLS and
 * path members replaced or added. The last step wraps the client object, turns it into text and
 * prints a copy with the token masked.
 */
#include "vpn_manager/config_writer.h"

#include "vpn_manager/console.h"

#include <unicode/locid.h>
#include <unicode/uchar.h>
#include <unicode/unistr.h>
#include <unicode/utf8.h>

#include <random>
#include <vector>

namespace vpn_manager {
namespace {

using nlohmann::json;

void print_line(std::string_view line) { print_out(line); }

// Strips Unicode white space, not just ASCII, from both ends. An ill-formed byte decodes as a
// negative value and stops the trimming, so it stays in the text.
std::string trim_white_space(std::string_view text) {
  const auto* s = reinterpret_cast<const uint8_t*>(text.data());
  const int32_t length = static_cast<int32_t>(text.size());
  int32_t begin = 0, end = length;
  while (begin < length) {
    int32_t next = begin;
    UChar32 c;
    // Advances next, not begin, so begin moves only past a character known to be white space.
    U8_NEXT(s, next, length, c);
    if (c < 0 || !u_isUWhiteSpace(c)) break;
    begin = next;
  }
  // Text of nothing but white space leaves begin at length, so this loop is skipped and the result
  // is empty.
  while (end > begin) {
    int32_t prev = end;
    UChar32 c;
    U8_PREV(s, 0, prev, c);
    if (c < 0 || !u_isUWhiteSpace(c)) break;
    end = prev;
  }
  return std::string(text.substr(begin, end - begin));
}

// " a, ,b" gives "a" and "b". An empty list or one of bare commas gives an empty vector, which the
// caller must handle.
std::vector<std::string> cdn_addresses(std::string_view list) {
  std::vector<std::string> out;
  size_t start = 0;
  while (true) {
    const size_t comma = list.find(',', start);
    std::string piece = trim_white_space(list.substr(start, comma == std::string_view::npos ? std::string_view::npos : comma - start));
    if (!piece.empty()) out.push_back(std::move(piece));
    if (comma == std::string_view::npos) break;
    start = comma + 1;
  }
  return out;
}

// The list must not be empty, or size() - 1 would wrap. Each thread seeds its own generator once,
// so no lock is needed. The reference is valid only as long as the list.
const std::string& pick(const std::vector<std::string>& from) {
  thread_local std::mt19937_64 random{std::random_device{}()};
  std::uniform_int_distribution<size_t> index(0, from.size() - 1);
  return from[index(random)];
}

std::string show(const std::optional<std::string>& v) {
  return v ? json(*v).dump(-1, ' ', false, json::error_handler_t::replace) : "none";
}

}  // namespace

// The root locale keeps the result independent of the user's language; under Turkish rules "I"
// would not become "i".
std::string lower_case(std::string_view text) {
  icu::UnicodeString u = icu::UnicodeString::fromUTF8(
      icu::StringPiece(text.data(), static_cast<int32_t>(text.size())));
  std::string out;
  u.toLower(icu::Locale::getRoot()).toUTF8String(out);
  return out;
}

common::Result<NodeExtraConfig> read_node_extra(std::string_view extra) {
  return records::read_text<NodeExtraConfig>(extra, records::Duplicates::kKept);
}

std::string debug_text(const NodeExtraConfig& e) {
  return "NodeExtraConfig { cf_ips: " + show(e.cf_ips) + ", ws_tls: " + show(e.ws_tls) +
         ", ws_path: " + show(e.ws_path) + ", server_addr: " + show(e.server_addr) + " }";
}

std::string echo_text(const json& document, TokenInEcho how) {
  // Edits a copy, as the caller's document must keep its token.
  json copy = document;
  // The checks run from the outside in, because operator[] would add a missing key or throw on a
  // value that is not an object.
  if (copy.is_object() && copy.contains("client") && copy["client"].is_object() &&
      copy["client"].contains("token")) {
    if (how == TokenInEcho::kMasked) {
      copy["client"]["token"] = "******";
    } else {
      copy["client"].erase("token");
    }
  }
  // Replacing ill-formed UTF-8 keeps the echo from throwing.
  return copy.dump(2, ' ', false, json::error_handler_t::replace);
}

common::Result<std::string> generate_tavro_config(const VpnConfig& c) {
  const std::string default_server = c.node_ip + ":" + c.node_port;
  const std::string protocol = lower_case(c.protocol);

  print_line("=== VPN 连接信息 ===");
  print_line("node_ip: " + c.node_ip);
  print_line("node_port: " + c.node_port);
  print_line("protocol: " + protocol);
  print_line("extra: " + c.extra);
  print_line(std::string(20, '='));

  // Stays unset for both empty and unreadable settings, so neither one fails the connect.
  std::optional<NodeExtraConfig> extra;
  if (c.extra.empty()) {
    print_line("extra 为空，使用默认配置");
  } else if (auto read = read_node_extra(c.extra)) {
    print_line("extra 解析成功: " + debug_text(*read));
    extra = std::move(*read);
  } else {
    print_line("extra 解析失败: " + read.error() + ", 使用默认配置");
  }

  json client = {
      {"socks5_port", c.socks5_port},
      {"token", c.user_token},
      {"encrypt", true},
      {"protocol", protocol},
      {"enable_udp", true},
      {"fakedns", true},
      {"speed_limit", c.speed_limit},
      {"routing", {{"builtin_mode", true}, {"routing_mode", c.global_mode ? "all_proxy" : "foreign_direct"}}},
  };
  // Holds unless the CDN branch below overwrites it.
  client["server_addr"] = default_server;

  if (protocol == "ws" && extra && extra->cf_ips) {
    const auto addresses = cdn_addresses(*extra->cf_ips);
    if (addresses.empty()) {
      // A list such as " , " ends here with no CDN member set.
      print_line("Warning: cf_ips 为空，使用默认配置");
    } else {
      const std::string& ws_ip = pick(addresses);
      const std::string server = extra->server_addr.value_or(default_server);
      // TLS is on when the setting is absent; otherwise only "true" in any case turns it on, so
      // "1" or an empty text means off.
      const bool tls = !extra->ws_tls || lower_case(*extra->ws_tls) == "true";
      print_line("使用 CDN 配置: server_addr=" + server + ", ws_ip=" + ws_ip +
                 ", ws_tls=" + (tls ? "true" : "false"));
      client["server_addr"] = server;
      client["ws_ip"] = ws_ip;
      client["ws_tls"] = tls;
      if (extra->ws_path && !extra->ws_path->empty()) client["ws_path"] = *extra->ws_path;
    }
  }
  return finalize_tavro_config(client);
}

common::Result<std::string> finalize_tavro_config(const json& client) {
  const json document = {{"log_level", "info"}, {"client", client}};
  std::string text;
  try {
    // Strict, unlike the echo: ill-formed UTF-8 in a value throws and becomes the error result.
    // Running it before the printing means a failure leaves no configuration block on the console.
    text = document.dump(2);
  } catch (const json::exception& e) {
    return common::Err{std::string("生成配置失败: ") + e.what()};
  }
  print_line("=== 最终 Tavro 配置 ===");
  print_line(echo_text(document, TokenInEcho::kMasked));
  print_line(std::string(22, '='));
  return text;
}

}  // namespace vpn_manager
