#pragma once
// The system proxy setting found by a set, kept in memory to be written back.
#include <optional>
#include <string>

namespace proxy_manager {

struct OriginalProxyState {
  bool enabled = false;
  // macOS: "host:port" as read; Windows: ProxyServer; Linux: host text ":" port text.
  std::optional<std::string> server;
  // Windows: ProxyOverride.
  std::optional<std::string> bypass;
  // Linux: the mode text as read.
  std::optional<std::string> mode;
  // macOS: the network service the set changed, which restore writes to.
  std::optional<std::string> service;

  bool operator==(const OriginalProxyState&) const = default;
};

// This program's own setting: the local SOCKS5 server of the proxy core.
inline constexpr const char* kOwnHost = "127.0.0.1";
inline constexpr unsigned kOwnPort = 5080;

}  // namespace proxy_manager
