/*
 * Reads the JSON configuration into Config. DecodeText parses and hands over to Decode, which
 * walks the document through readClient and readRouting. Type errors travel as jsonread::Error and
 * become returned text at these two entry points. The fakedns member is only carried along as
 * text; ParseFakeDNSConfig interprets it in a separate, later step and answers bad input with
 * defaults instead of an error.
 */
#include "internal/config/config.h"

#include "pkg/jsonread/jsonread.h"

namespace config {

namespace {

using jsonread::Json;
using jsonread::Object;

void readRouting(const Object& client, RoutingConfig& out) {
  const Json* v = client.Member("routing");
  if (v == nullptr) return;
  Object r(*v, client.Path("routing"));
  r.Bool("builtin_mode", out.builtin_mode);
  r.Text("routing_mode", out.routing_mode);
  r.Text("chinese_action", out.chinese_action);
  r.Text("foreign_action", out.foreign_action);
  const Json* rules = r.Member("rules");
  // Returning here leaves out.rules unset, which callers can tell from the empty list that an
  // empty array produces.
  if (rules == nullptr) return;
  if (!rules->is_array()) {
    throw jsonread::Error("cannot read " + std::string(jsonread::TypeName(*rules)) +
                          " into field " + r.Path("rules") + " of type array");
  }
  std::vector<Rule> list;
  list.reserve(rules->size());
  for (std::size_t i = 0; i < rules->size(); ++i) {
    // The index goes into the path so that an error can name the element at fault, such as
    // "rules[2]".
    Object o((*rules)[i], r.Path("rules") + "[" + std::to_string(i) + "]");
    Rule rule;
    o.Text("type", rule.type);
    o.Text("match", rule.match);
    o.Text("action", rule.action);
    list.push_back(std::move(rule));
  }
  // Stored only after each element has been read; an error in a later rule never leaves a partial
  // list.
  out.rules = std::move(list);
}

// The fakedns member as written in the document's text (numbers and escapes as given); without
// the text, as the parsed value writes itself.
std::string rawFakeDNS(const Json& value, std::string_view docText) {
  // Parsing loses the original spelling of numbers and escapes, so the member is looked up again
  // in the source text, first client and then fakedns inside it. If either lookup finds nothing,
  // the parsed value is written out instead.
  if (!docText.empty()) {
    if (auto client = jsonread::RawMember(docText, "client")) {
      if (auto raw = jsonread::RawMember(*client, "fakedns")) return jsonread::CompactRaw(*raw);
    }
  }
  return jsonread::DumpEscaped(value);
}

void readClient(const Object& doc, ClientConfig& out, std::string_view docText) {
  const Json* v = doc.Member("client");
  if (v == nullptr) return;
  Object c(*v, "client");
  c.Int("socks5_port", out.socks5_port);
  c.Text("server_addr", out.server_addr);
  c.Text("token", out.token);
  c.Text("protocol", out.protocol);
  c.Text("ws_path", out.ws_path);
  c.Text("ws_ip", out.ws_ip);
  c.Bool("ws_tls", out.ws_tls);
  c.Bool("enable_udp", out.enable_udp);
  c.Uint("speed_limit", out.speed_limit);
  if (const Json* raw = c.Raw("fakedns")) out.fakedns = rawFakeDNS(*raw, docText);
  readRouting(c, out.routing);
}

std::string_view trimSpace(std::string_view s) {
  constexpr std::string_view kSpace = " \t\r\n";
  const auto b = s.find_first_not_of(kSpace);
  // Text made up of white space alone ends here; substr with npos as its start would throw.
  if (b == std::string_view::npos) return {};
  // For " true" and a newline, b is 1 and the last kept index is 4, so 4 - 1 + 1 = 4 characters
  // remain.
  return s.substr(b, s.find_last_not_of(kSpace) - b + 1);
}

}  // namespace

FakeDNSConfig DefaultFakeDNSConfig() {
  FakeDNSConfig d;
  d.enabled = true;
  d.listen_port = 5356;
  d.listen_addr = "127.0.0.1";
  d.ip_pool = "198.18.0.0/16";
  d.ipv6_pool = "fc00::/64";
  d.cache_size = 10000;
  d.ttl = 3600;
  return d;
}

FakeDNSConfig ParseFakeDNSConfig(std::string_view raw) {
  const std::string_view text = trimSpace(raw);
  // A bare true, or no setting at all, turns the feature on with every default; a bare false below
  // keeps the same values but clears enabled.
  if (text.empty() || text == "true") return DefaultFakeDNSConfig();
  if (text == "false") {
    FakeDNSConfig d = DefaultFakeDNSConfig();
    d.enabled = false;
    return d;
  }
  FakeDNSConfig c;  // all zero: members the object leaves out stay off
  try {
    const Json doc = jsonread::Parse(text);
    Object o(doc, "fakedns");
    o.Bool("enabled", c.enabled);
    o.Int("listen_port", c.listen_port);
    o.Text("listen_addr", c.listen_addr);
    o.Text("ip_pool", c.ip_pool);
    o.Text("ipv6_pool", c.ipv6_pool);
    o.Bool("prefer_ipv6", c.prefer_ipv6);
    o.Int("cache_size", c.cache_size);
    o.Int("ttl", c.ttl);
    o.Bool("persist", c.persist);
    o.Text("persist_path", c.persist_path);
  } catch (const jsonread::Error&) {
    // Members read before the error are dropped with c, so the result is never a mix of given and
    // default settings.
    return DefaultFakeDNSConfig();
  }
  const FakeDNSConfig d = DefaultFakeDNSConfig();
  // Zero and empty stand for "not given", so an explicit 0 also gets the default. enabled and
  // ipv6_pool are not filled in: an object holding only a listen_port of 53 yields port 53 and TTL
  // 3600, with enabled false and no IPv6 pool.
  if (c.listen_port == 0) c.listen_port = d.listen_port;
  if (c.listen_addr.empty()) c.listen_addr = d.listen_addr;
  if (c.ip_pool.empty()) c.ip_pool = d.ip_pool;
  if (c.cache_size == 0) c.cache_size = d.cache_size;
  if (c.ttl == 0) c.ttl = d.ttl;
  return c;
}

std::optional<std::string> Decode(const nlohmann::ordered_json& doc, Config& out,
                                  std::string_view text) {
  // Decoding into a local keeps out unchanged when a member is refused halfway through.
  Config c;
  try {
    Object top(doc, "");
    top.Text("log_level", c.log_level);
    readClient(top, c.client, text);
  } catch (const jsonread::Error& e) {
    return std::string(e.what());
  }
  out = std::move(c);
  return std::nullopt;
}

std::optional<std::string> DecodeText(std::string_view text, Config& out) {
  try {
    // The text is passed along with its parsed form so that fakedns can be kept as written. Decode
    // returns its own reader errors, which leaves the catch here for those thrown by Parse.
    return Decode(jsonread::Parse(text), out, text);
  } catch (const jsonread::Error& e) {
    return std::string(e.what());
  }
}

}  // namespace config
