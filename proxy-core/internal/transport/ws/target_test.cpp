/*
 * Runs MakeTarget over a table of addresses, settings and server names and compares each field of
 * the result, or the error text. The accepted rows cover the choice of TLS, default ports, IPv6
 * brackets, the redirect through wsIp and percent-encoding. The refused rows put control
 * characters, a space or nothing where a host, path or server name belongs. No network is used, as
 * the function only works on text.
 */
#include "internal/transport/ws/target.h"

#include <gtest/gtest.h>

namespace ws {
namespace {

// A new rule needs just a new row. Rows are filled by position, so a field added to Case or
// TargetSettings must be matched in each row's order.
TEST(WebSocketTarget, AddressRules) {
  const std::string kPath = "/api/v1/rpc/message";
  struct Case {
    const char* name;
    TargetSettings settings;
    // An empty serverName stands for a dial where the address itself is the only name known.
    std::string address, serverName;
    // want: tls, host, Host header, request path, TCP destination; or the error text
    bool tls;
    // A refused row leaves the four wanted parts empty and fills err; an accepted row has an empty
    // err.
    std::string host, hostHeader, requestPath, connectTo, err;
  } cases[] = {
      {"plain address", {kPath, "", false}, "203.0.113.5:8080", "", false, "203.0.113.5", "203.0.113.5:8080", kPath,
       "203.0.113.5:8080", ""},
      {"tls address", {kPath, "", true}, "203.0.113.5:443", "", true, "203.0.113.5", "203.0.113.5:443", kPath,
       "203.0.113.5:443", ""},
      {"ws_ip keeps the name in the URL", {kPath, "198.51.100.7", true}, "srv.test:8443", "srv.test", true,
       "srv.test", "srv.test:8443", kPath, "198.51.100.7:8443", ""},
      {"ipv6 ws_ip in brackets", {kPath, "::1", false}, "srv.test:8080", "", false, "srv.test", "srv.test:8080",
       kPath, "[::1]:8080", ""},
      {"resolved IP under TLS carries the name", {kPath, "", true}, "192.0.2.1:443", "srv.test", true, "srv.test",
       "srv.test:443", kPath, "192.0.2.1:443", ""},
      {"resolved IP without TLS keeps the address", {kPath, "", false}, "192.0.2.1:80", "srv.test", false,
       "192.0.2.1", "192.0.2.1:80", kPath, "192.0.2.1:80", ""},
      {"ipv6 literal", {"/p", "", true}, "[::1]:443", "", true, "::1", "[::1]:443", "/p", "[::1]:443", ""},
      {"wss url is not given a second scheme", {kPath, "", false}, "wss://srv.test:8443", "", true, "srv.test",
       "srv.test:8443", kPath, "srv.test:8443", ""},
      {"url scheme decides over the setting", {kPath, "", true}, "ws://srv.test", "", false, "srv.test", "srv.test",
       kPath, "srv.test:80", ""},
      {"wss url without port", {kPath, "", false}, "wss://srv.test", "", true, "srv.test", "srv.test", kPath,
       "srv.test:443", ""},
      {"url without port through ws_ip goes to 443", {kPath, "127.0.0.1", false}, "ws://srv.test", "", false,
       "srv.test", "srv.test", kPath, "127.0.0.1:443", ""},
      {"url with a path of its own", {"/x", "", false}, "ws://srv.test:81/base", "", false, "srv.test",
       "srv.test:81", "/base/x", "srv.test:81", ""},
      {"space and non-ASCII bytes are percent-encoded", {"/a b/\xc3\xa9?q=1", "", false}, "127.0.0.1:1", "", false,
       "127.0.0.1", "127.0.0.1:1", "/a%20b/%C3%A9?q=1", "127.0.0.1:1", ""},
      {"header injection through the path", {"/a\r\nX: 1", "", false}, "127.0.0.1:1", "", false, "", "", "", "",
       "invalid request path \"/a\\r\\nX: 1\""},
      {"DEL in the path", {"/a\x7f", "", false}, "127.0.0.1:1", "", false, "", "", "", "",
       "invalid request path \"/a\\x7f\""},
      {"space in the host", {kPath, "", false}, "ws://a b:1", "", false, "", "", "", "", "invalid host \"a b\""},
      {"control character in the host", {kPath, "", true}, "srv\n.test:1", "", false, "", "", "", "",
       "invalid host \"srv\\n.test\""},
      {"control character in the server name", {kPath, "", true}, "192.0.2.1:443", "a\r\nb", false, "", "", "", "",
       "invalid host \"a\\r\\nb\""},
      {"empty host", {kPath, "", false}, "wss://:443", "", false, "", "", "", "", "invalid address \"wss://:443\""},
  };
  for (const auto& c : cases) {
    // Adds the row's name to a failure message, since all rows share the same expectations.
    SCOPED_TRACE(c.name);
    auto r = MakeTarget(c.settings, c.address, c.serverName);
    // Checked for accepted rows too, where the text must be empty; an unexpected refusal shows up
    // here before the fields are skipped.
    EXPECT_EQ(r.err.Text(), c.err);
    // After a refusal the target holds only defaults, so its fields say nothing worth comparing.
    if (r.err) continue;
    EXPECT_EQ(r.target.tls, c.tls);
    // The host is bare while the header keeps brackets and port: "[::1]:443" gives "::1" here and
    // "[::1]:443" below.
    EXPECT_EQ(r.target.host, c.host);
    EXPECT_EQ(r.target.hostHeader, c.hostHeader);
    // The 'é' in the encoding row is the two bytes C3 A9 and becomes "%C3%A9", while '?' and '='
    // stay as they are.
    EXPECT_EQ(r.target.requestPath, c.requestPath);
    EXPECT_EQ(r.target.connectTo, c.connectTo);
  }
}

}  // namespace
}  // namespace ws
