/*
 * Runs the JSON-RPC client against a scripted local back end and pins down error texts, time
 * limits, the bearer header, the wire form and creation failures. config() maps case names to
 * scripted replies, and a call picks one through its "case" parameter. Every request that reaches
 * the back end is also logged, so a test takes that entry with next_request() before the next
 * call; otherwise later checks would read the wrong request. The two tests outside the fixture
 * need no scripted reply.
 */
#include <gtest/gtest.h>

#include <regex>
#include <string>

#include "encrypted_http/deployment.h"
#include "encrypted_http/testing/backend_suite.h"
#include "jsonrpc_client/jsonrpc_client.h"

namespace {

using encrypted_http::testing::BackendSuite;
using encrypted_http::testing::shared_certdir;
using encrypted_http::testing::shared_key_text;
using jsonrpc_client::JsonRpcClient;
using nlohmann::json;

// Built as text, so depths that a parser would refuse can still be sent: nested(2) is "[[]]", and
// nested(0) is empty.
std::string nested(std::size_t levels) { return std::string(levels, '[') + std::string(levels, ']'); }

// A reply whose members sit one level deep: `extra` members of 127 levels reach the bound of 128.
std::string reply_with(const std::string& members) {
  // The comma is fixed in the prefix, so `members` must hold at least one member; an empty text
  // would leave a trailing comma and invalid JSON.
  return R"({"jsonrpc":"2.0","id":"x",)" + members + "}";
}

class JsonRpcTest : public BackendSuite<JsonRpcTest> {
 public:
  // `body` and `body_hex` stand for the raw HTTP body, while `reply` and `sealed_hex` give the
  // plaintext that is sealed before sending. That is why "notbase64" fails at decoding but
  // "badutf8" gets as far as the text check.
  static json config() {
    return {{"key", shared_key_text()},
            {"rpc",
             {{"ok", {{"result", {{"value", 1}}}}},
              {"http401", {{"status", 401}, {"body", "denied"}}},
              {"http503", {{"status", 503}, {"body", "down"}}},
              {"http599", {{"status", 599}, {"body", ""}}},
              {"http500raw", {{"status", 500}, {"body_hex", "6f6bff"}}},
              {"badseal", {{"bad_seal", true}}},
              {"notbase64", {{"body", "not sealed"}}},
              {"rpc401", {{"error", {{"code", 401}, {"message", "nope"}}}}},
              {"rpcmsg", {{"error", {{"code", 7}, {"message", "Token UnAuthorized here"}}}}},
              {"rpcheader", {{"error", {{"code", 7}, {"message", "AUTHORIZATION HEADER REQUIRED"}}}}},
              {"rpcother", {{"error", {{"code", 500}, {"message", "boom 失败"}}}}},
              {"rpcboth", {{"result", 1}, {"error", {{"code", 3}, {"message", "both"}}}}},
              {"rpcfraction", {{"error", {{"code", 3.5}, {"message", "x"}}}}},
              {"noid", {{"omit_id", true}, {"result", 1}}},
              {"numericid", {{"id", 5}, {"result", 1}}},
              {"nullresult", {{"result", nullptr}}},
              {"noresult", {{"reply", R"({"jsonrpc":"2.0","id":"x"})"}}},
              {"trailing", {{"reply", R"({"jsonrpc":"2.0","id":"x","result":1} x)"}}},
              {"arrayform", {{"reply", R"(["2.0","x",{"a":1},null])"}}},
              {"badutf8", {{"sealed_hex", "7b22ff"}}},
              {"slowheaders", {{"header_delay", 3}, {"result", 1}}},
              {"slowbody", {{"body_delay", 3}, {"result", 1}}},
              {"deepskipped", {{"reply", reply_with(R"("result":1,"x":)" + nested(150000))}}},
              {"deepresult", {{"reply", reply_with(R"("result":)" + nested(128))}}},
              {"boundresult", {{"reply", reply_with(R"("x":)" + nested(127) + R"(,"result":)" + nested(127))}}},
              {"close", {{"close", true}}}}}};
  }
 protected:
  // Each call makes a new client with no token and no pinned address, so what one test sets does
  // not carry over to another.
  JsonRpcClient client(const std::string& host = "127.0.0.1",
                       std::chrono::milliseconds timeout = jsonrpc_client::kCallTimeout) const {
    auto c = JsonRpcClient::create(origin(host), shared_key_text(), timeout);
    EXPECT_TRUE(c.ok());
    return std::move(*c);
  }
  // The log entry is dropped after the call, whether it succeeded or failed, so a test that mixes
  // call() with its own next_request() stays in step.
  static common::Result<json> call(const JsonRpcClient& c, const std::string& which, bool token = false) {
    auto r = c.call_method("test.method", {{"case", which}}, token);
    backend_->next_request();
    return r;
  }
};

// The rows cover the stages a reply passes through: HTTP status, base64, decryption, UTF-8, JSON
// shape, then RPC error or result. HTTP 401 keeps its status text, while an RPC error turns into
// the bare UNAUTHORIZED through code 401 or through its wording alone, as the two rows with code 7
// show.
TEST_F(JsonRpcTest, ErrorLadder) {
  auto c = client();
  // Some positions worked out: in "not sealed" the space is byte 32 at offset 3; in 7b 22 ff the
  // first bad byte is at index 2; in 6f 6b ff the last byte becomes U+FFFD after "ok".
  // "deepresult" puts 128 levels inside the reply object, 129 in all, one over the bound.
  const std::pair<std::string, std::string> rows[] = {
      {"http401", "HTTP 401 Unauthorized: denied"},
      {"http503", "HTTP 503 Service Unavailable: down"},
      {"http599", "HTTP 599 <unknown status code>: "},
      {"http500raw", "HTTP 500 Internal Server Error: ok\xEF\xBF\xBD"},
      {"badseal", "Decryption failed: cipher operation failed"},
      {"notbase64", "Failed to decode base64: Invalid byte 32, offset 3."},
      {"badutf8", "Invalid UTF-8: invalid utf-8 sequence of 1 bytes from index 2"},
      {"rpc401", "UNAUTHORIZED"},
      {"rpcmsg", "UNAUTHORIZED"},
      {"rpcheader", "UNAUTHORIZED"},
      {"rpcother", "RPC error: boom 失败"},
      {"rpcboth", "RPC error: both"},
      {"rpcfraction", "Failed to parse response: invalid type: floating point `3.5`, expected i32"},
      {"noid", "Failed to parse response: missing field `id`"},
      {"numericid", "Failed to parse response: invalid type: integer `5`, expected a string"},
      {"nullresult", "No result in response"},
      {"noresult", "No result in response"},
      {"deepskipped", "Failed to parse response: recursion limit exceeded"},
      {"deepresult", "Failed to parse response: recursion limit exceeded"},
  };
  for (const auto& [which, error] : rows) {
    auto r = call(c, which);
    ASSERT_FALSE(r.ok()) << which;
    EXPECT_EQ(r.error(), error) << which;
  }
  // A complete object followed by " x" must not pass as a reply. Only the start of the text is
  // compared: rfind(prefix, 0) can match at position 0 alone, so it acts as a starts-with test.
  auto trailing = call(c, "trailing");
  ASSERT_FALSE(trailing.ok());
  EXPECT_EQ(trailing.error().rfind("Failed to parse response: ", 0), 0u) << trailing.error();

  auto ok = call(c, "ok");
  ASSERT_TRUE(ok.ok()) << ok.error();
  EXPECT_EQ(*ok, json({{"value", 1}}));
  // A reply may also be an array read by position: version, id, result, error. Here the third
  // element is the result and the null error counts as none.
  auto array = call(c, "arrayform");
  ASSERT_TRUE(array.ok()) << array.error();
  EXPECT_EQ(*array, json({{"a", 1}}));
  // Two sibling members of 127 levels each must both fit, so the depth count has to fall back
  // after the skipped "x" before "result" is read. dump() without an indent is compact and can be
  // compared with the bracket text directly.
  auto bound = call(c, "boundresult");
  ASSERT_TRUE(bound.ok()) << bound.error();
  EXPECT_EQ(bound->dump(), nested(127));

  for (std::string which : {"close"}) {
    auto r = call(c, which);
    ASSERT_FALSE(r.ok());
    EXPECT_EQ(r.error().rfind("Network error: ", 0), 0u) << r.error();
  }
  // Nothing is expected to listen on port 1, so the connection itself fails. The request never
  // reaches the back end, hence no next_request() here.
  auto refused = JsonRpcClient::create("https://127.0.0.1:1", shared_key_text());
  auto r = refused->call_method("m", json::object(), false);
  ASSERT_FALSE(r.ok());
  EXPECT_EQ(r.error().rfind("Network error: ", 0), 0u) << r.error();
}

// The stage at which time runs out decides the text: waiting for headers gives "Network error: ",
// while a body that stalls after its headers gives "Failed to read response: ".
TEST_F(JsonRpcTest, EveryCallIsBoundedAndTheBoundReadsAsANetworkError) {
  // One second is shorter than the scripted delays, so both slow cases must run into the limit.
  auto c = client("127.0.0.1", std::chrono::milliseconds(1000));
  auto headers = call(c, "slowheaders");
  ASSERT_FALSE(headers.ok());
  EXPECT_EQ(headers.error().rfind("Network error: ", 0), 0u) << headers.error();
  auto body = call(c, "slowbody");
  ASSERT_FALSE(body.ok());
  EXPECT_EQ(body.error().rfind("Failed to read response: ", 0), 0u) << body.error();

  // Moving to a pinned address must not lose the time limit the client was created with.
  c.update_server(origin("backend.test"), "127.0.0.2");
  auto pinned = call(c, "slowheaders");
  ASSERT_FALSE(pinned.ok());
  EXPECT_EQ(pinned.error().rfind("Network error: ", 0), 0u) << pinned.error();
}

TEST_F(JsonRpcTest, BearerRulePerMethod) {
  const std::vector<std::string> with = {
      "quorvane.get_user_basic_info", "quorvane.register_device", "quorvane.bind_email",
      "quorvane.track_event", "quorvane.get_node_info", "quorvane.get_nodes_info",
      "quorvane.get_my_feedbacks", "quorvane.submit_feedback", "quorvane.webview.get_packages",
      "validateCoupon", "createPaymentOrder", "createPaymentCheckout", "getPaymentOrderStatus",
      "getUserPaymentOrders", "getEnabledPaymentPlatforms", "getMyInvitations"};
  const std::vector<std::string> without = {
      "quorvane.login", "quorvane.register", "quorvane.guest_register", "quorvane.verification_email",
      "quorvane.verification_code", "quorvane.get_app_config", "quorvane.check_version",
      "quorvane.webview.bind_sales_channel", "quorvane.webview.get_user_info"};
  auto c = client();
  c.set_jwt("tok-123");
  auto check = [&](const std::string& method, const json& expected_auth) {
    // attaches_token() gives an empty value for a method it does not know, so this assertion
    // checks that the method is known, not that it takes a token. The yes or no is *flag.
    auto flag = jsonrpc_client::attaches_token(method);
    ASSERT_TRUE(flag) << method;
    auto r = c.call_method(method, json::object(), *flag);
    // The log entry is taken before the assertion, so a failed call leaves nothing behind for the
    // next method.
    backend_->next_request();
    ASSERT_TRUE(r.ok()) << method << ": " << r.error();
    EXPECT_EQ((*r)["echo"]["method"], method);
    EXPECT_EQ((*r)["echo"]["authorization"], expected_auth) << method;
  };
  // The echo lists the Authorization values as an array, so a one-element array also proves that
  // the header was sent just once; null means it was not sent.
  for (const auto& m : with) check(m, json::array({"Bearer tok-123"}));
  for (const auto& m : without) check(m, nullptr);
  EXPECT_FALSE(jsonrpc_client::attaches_token("quorvane.unknown"));

  // No token stored: no header even where the method takes one; an empty token: "Bearer ".
  c.set_jwt(std::nullopt);
  check("quorvane.get_node_info", nullptr);
  c.set_jwt("");
  check("quorvane.get_node_info", json::array({"Bearer "}));
}

TEST_F(JsonRpcTest, RequestFormAndPinnedEndpoint) {
  auto c = client();
  ::testing::internal::CaptureStdout();
  ::testing::internal::CaptureStderr();
  // The token is set while output is captured, so printing it here or during the calls would fail
  // the test.
  c.set_jwt("secret-token");
  // The parameters are given as b, a but expected as a, b on the wire, since nlohmann::json keeps
  // object keys sorted.
  auto r1 = c.call_method("quorvane.get_node_info", {{"b", 2}, {"a", "中"}}, true);
  auto first = backend_->next_request();
  auto r2 = c.call_method("quorvane.get_node_info", {{"b", 2}, {"a", "中"}}, true);
  auto second = backend_->next_request();
  EXPECT_EQ(::testing::internal::GetCapturedStdout(), "");
  EXPECT_EQ(::testing::internal::GetCapturedStderr(), "");
  ASSERT_TRUE(r1.ok() && r2.ok());
  // regex_match must cover the whole plaintext, so extra members or spaces fail. The id has the
  // form of a version 4 UUID: the third group starts with 4 and the fourth with 8, 9, a or b. "中"
  // must go out as itself, not as an escape.
  const std::regex form(
      R"re(\{"jsonrpc":"2\.0","method":"quorvane\.get_node_info","params":\{"a":"中","b":2\},"id":"[0-9a-f]{8}-[0-9a-f]{4}-4[0-9a-f]{3}-[89ab][0-9a-f]{3}-[0-9a-f]{12}"\})re");
  EXPECT_TRUE(std::regex_match(first["plaintext"].get<std::string>(), form)) << first["plaintext"];
  // Two equal calls must differ in their id and in their sealed body.
  EXPECT_NE(first["request"]["id"], second["request"]["id"]);
  EXPECT_NE(first["body"], second["body"]);
  EXPECT_EQ(first["path"], "/api/encryption/rpc");
  EXPECT_EQ(first["listener"], "127.0.0.1");
  // Gives the first header whose name matches exactly, letter case included, or null when there is
  // none.
  auto header = [](const json& logged, const std::string& name) {
    for (const auto& h : logged["headers"]) {
      if (h[0] == name) return h[1];
    }
    return json();
  };
  EXPECT_EQ(header(first, "Content-Type"), "text/plain");
  // The JSON-RPC clients give the macOS word on every platform.
  EXPECT_EQ(header(first, "User-Agent"), "okhttp/macos/0.0.1");

  c.update_server(origin("backend.test"), "127.0.0.3");
  EXPECT_EQ(c.base_url(), origin("backend.test"));
  EXPECT_EQ(c.server_ip(), std::optional<std::string>("127.0.0.3"));
  auto pinned = c.call_method("m", {{"case", "ok"}}, false);
  auto logged = backend_->next_request();
  ASSERT_TRUE(pinned.ok()) << pinned.error();
  EXPECT_EQ(logged["listener"], "127.0.0.3");
  EXPECT_EQ(logged["sni"], "backend.test");
  EXPECT_EQ(header(logged, "User-Agent"), "okhttp/macos/0.0.1");

  // A base address ending in "/" is used as given.
  auto slash = client();
  slash.update_server(origin("backend.test") + "/", "127.0.0.2");
  auto r = slash.call_method("m", json::object(), false);
  // The path is appended without merging slashes, so the base's final "/" gives
  // "//api/encryption/rpc", which the back end answers with 404.
  EXPECT_EQ(backend_->next_request()["path"], "//api/encryption/rpc");
  ASSERT_FALSE(r.ok());
  EXPECT_EQ(r.error(), "HTTP 404 Not Found: no such path");
}

TEST(JsonRpcClient, CreationTexts) {
  auto odd = JsonRpcClient::create("https://x", std::string(63, 'a'));
  ASSERT_FALSE(odd.ok());
  EXPECT_EQ(odd.error(), "Failed to decode encryption key: Odd number of digits");
  // "0x" plus 62 digits makes 64 characters, so the length is even and the refusal comes from the
  // 'x' at index 1.
  auto bad = JsonRpcClient::create("https://x", "0x" + std::string(62, 'a'));
  ASSERT_FALSE(bad.ok());
  EXPECT_EQ(bad.error(), "Failed to decode encryption key: Invalid character 'x' at position 1");
  // 62 digits decode properly but give only 31 bytes.
  auto short_key = JsonRpcClient::create("https://x", std::string(62, 'a'));
  ASSERT_FALSE(short_key.ok());
  EXPECT_EQ(short_key.error(), "Encryption key must be 32 bytes (64 hex characters)");

  auto c = JsonRpcClient::create("https://x", std::string(64, 'B'));
  ASSERT_TRUE(c.ok());
  EXPECT_EQ(c->base_url(), "https://x");
  EXPECT_FALSE(c->server_ip());
  EXPECT_FALSE(c->session_token());
  // An empty error text marks an address that must be accepted. IPv6 needs its brackets: "::1" is
  // refused, "[::1]" is taken.
  const std::pair<std::string, std::string> pins[] = {
      {"::1", "Failed to parse address: invalid socket address syntax"},
      {"[::1]", ""},
      {"127.0.0.1", ""},
  };
  for (const auto& [ip, error] : pins) {
    auto p = c->create_client_with_ip(ip, "https://h.example");
    if (error.empty()) {
      EXPECT_TRUE(p.ok()) << ip;
    } else {
      ASSERT_FALSE(p.ok()) << ip;
      EXPECT_EQ(p.error(), error);
    }
  }
  auto nohost = c->create_client_with_ip("127.0.0.1", "file:///x");
  ASSERT_FALSE(nohost.ok());
  EXPECT_EQ(nohost.error(), "URL missing host");
  auto badurl = c->create_client_with_ip("127.0.0.1", "ht tp://x");
  ASSERT_FALSE(badurl.ok());
  EXPECT_EQ(badurl.error().rfind("Invalid URL: ", 0), 0u);
}

TEST(JsonRpcClient, SharedInstanceIsMadeOnceFromTheDeployment) {
  shared_certdir();  // sets the deployment's key
  // The key has to be in place before this first request, because the instance is made once and
  // then handed out again.
  auto a = jsonrpc_client::JSONRPC_CLIENT();
  auto b = jsonrpc_client::JSONRPC_CLIENT();
  ASSERT_TRUE(a.ok()) << a.error();
  EXPECT_EQ(a->get(), b->get());
  // The shared client is reached through a lock, and the guard holds it until the test ends.
  auto guard = (*a)->lock();
  EXPECT_EQ(guard->base_url(), encrypted_http::deployment().backend_base_url);
}

}  // namespace
