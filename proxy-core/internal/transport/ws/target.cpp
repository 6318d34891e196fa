/*
 * Turns a dialled address, the settings and an optional server name into the separate values one
 * WebSocket opening needs. MakeTarget strips a URL scheme, cuts the rest into authority and path,
 * and validates the pieces before it builds anything from them. The name used in the URL and the
 * place TCP connects to are worked out separately, so they may differ. A refusal returns an empty
 * Target with the error.
 */
#include "internal/transport/ws/target.h"

#include "internal/transport/request_text.h"
#include "internal/transport/transport.h"

namespace ws {

namespace {

// As a URL's path goes on the wire: spaces and bytes above 0x7E percent-encoded.
std::string encodePath(std::string_view path) {
  static const char* hex = "0123456789ABCDEF";
  std::string out;
  // The bytes must be unsigned: as a signed char, anything from 0x80 up would be negative and miss
  // the test below. '%' is left alone, so a path that is already encoded is not encoded twice.
  for (unsigned char c : path) {
    if (c == ' ' || c > 0x7e) {
      out += '%';
      // High half first, then low: 0xC3 gives "%C3".
      out += hex[c >> 4];
      out += hex[c & 15];
    } else {
      out += static_cast<char>(c);
    }
  }
  return out;
}

// Splits an authority "host", "host:port", "[v6]" or "[v6]:port"; false when malformed.
bool splitAuthority(std::string_view authority, std::string& host, std::string& port) {
  if (!authority.empty() && authority.front() == '[') {
    const auto close = authority.find(']');
    if (close == std::string_view::npos) return false;
    host = std::string(authority.substr(1, close - 1));
    const auto rest = authority.substr(close + 1);
    if (rest.empty()) return true;
    if (rest.front() != ':') return false;
    port = std::string(rest.substr(1));
    return true;
  }
  const auto colon = authority.rfind(':');
  if (colon == std::string_view::npos) {
    host = std::string(authority);
    return true;
  }
  host = std::string(authority.substr(0, colon));
  port = std::string(authority.substr(colon + 1));
  // A colon left in the host means an unbracketed IPv6 address, where the port can't be told
  // apart: "::1:80" is refused.
  return host.find(':') == std::string::npos;
}

}  // namespace

TargetResult MakeTarget(const TargetSettings& s, std::string_view address, std::string_view serverName) {
  Target t;
  std::string_view rest = address;
  const bool isURL = address.starts_with("ws://") || address.starts_with("wss://");
  if (isURL) {
    t.tls = address.starts_with("wss://");
    rest.remove_prefix(t.tls ? 6 : 5);
  } else {
    t.tls = s.tls;
  }
  const auto slash = rest.find_first_of("/?");
  const std::string_view authority = rest.substr(0, slash);
  // The configured path is appended as plain text, so "/base" in the address and "/x" in the
  // settings give "/base/x".
  const std::string path =
      std::string(slash == std::string_view::npos ? std::string_view() : rest.substr(slash)) + s.path;

  std::string host, port;
  if (authority.empty() || !splitAuthority(authority, host, port) || host.empty()) {
    return {{}, errs::New("invalid address " + transport::Quote(address))};
  }
  if (transport::HasControl(host, true)) return {{}, errs::New("invalid host " + transport::Quote(host))};
  // This has to look at the raw path, since encodePath passes bytes below 0x20 through, and a CR
  // or LF would then end the request line early.
  if (transport::HasControl(path)) return {{}, errs::New("invalid request path " + transport::Quote(path))};
  if (!port.empty() && port.find_first_not_of("0123456789") != std::string::npos) {
    return {{}, errs::New("invalid port " + transport::Quote(port))};
  }

  const std::string defaultPort = t.tls ? "443" : "80";
  t.host = host;
  t.hostHeader = std::string(authority);
  // Only TLS swaps in the name; without it the dialled address stays in the Host header.
  if (!isURL && t.tls && !serverName.empty() && serverName != host) {
    // A resolved address of a named server: the name travels in the URL, the IP is dialled.
    if (transport::HasControl(serverName, true)) {
      return {{}, errs::New("invalid host " + transport::Quote(serverName))};
    }
    t.host = std::string(serverName);
    t.hostHeader = port.empty() ? t.host : transport::JoinHostPort(t.host, port);
  }
  t.requestPath = path.empty() ? "/" : encodePath(path);
  if (!s.wsIp.empty()) {
    t.connectTo = transport::JoinHostPort(s.wsIp, port.empty() ? "443" : port);
  } else {
    // Uses host, not t.host, which may by now be the server name: the connection must still go to
    // the dialled IP.
    t.connectTo = transport::JoinHostPort(host, port.empty() ? defaultPort : port);
  }
  return {std::move(t), {}};
}

}  // namespace ws
