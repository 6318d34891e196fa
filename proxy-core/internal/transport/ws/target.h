#pragma once
// Where one WebSocket dial goes: the URL's parts and the TCP destination, worked out from the
// transport's settings, the dialled address and the server's name.
#include <string>
#include <string_view>

#include "pkg/errs/errs.h"

namespace ws {

struct TargetSettings {
  std::string path;  // appended to the address
  std::string wsIp;  // every TCP connection goes here when set
  bool tls = false;  // wss:// for a host:port address
};

struct Target {
  bool tls = false;         // the URL's scheme is wss
  std::string host;         // the URL's host, bare: SNI and the certificate check
  std::string hostHeader;   // the URL's host and port as written in it: the Host header
  std::string requestPath;  // the request target, percent-encoded
  std::string connectTo;    // host:port of the TCP connection
};

struct TargetResult {
  Target target;
  errs::Error err;
};

// address is host:port, or a whole ws:// or wss:// URL (whose scheme then decides TLS).
// serverName, when set for a host:port address, is the name the server is known by while the
// address is one of its IPs: with TLS the URL, Host, SNI and certificate check carry it. Refuses
// a host with a space or a control character and a path with a control character.
TargetResult MakeTarget(const TargetSettings& s, std::string_view address, std::string_view serverName);

}  // namespace ws
