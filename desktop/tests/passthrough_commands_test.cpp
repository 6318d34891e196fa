// The sealed pass-through requests through the dispatcher against the fake back end's echo: the
// target's URL, the pin, the extra headers, and the answers without an endpoint. The endpoint is
// process-wide and never unset again, so the test without one comes first.
#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>

#include "command_suite.h"

namespace {

using encrypted_http::testing::shared_certdir;
using encrypted_http::testing::shared_key_text;
using nlohmann::json;
using testing_support::Err;
using testing_support::Ok;

class PassThroughCommands : public testing_support::CommandSuite<PassThroughCommands> {
 public:
  static json config() {
    return {{"key", shared_key_text()},
            {"paths",
             {{"/echo", {{"echo", true}}},
              {"/pecho", {{"echo", true}}},
              {"/empty", {{"status", 204}}},
              {"/marker", {{"status", 200}}}}}};
  }
  // The paths above beside the given rpc cases.
  static void ScriptRpc(const json& rpc) {
    json c = config();
    c["rpc"] = rpc;
    backend_->set_config(c);
  }

 protected:
  static std::string Port() { return std::to_string(backend_->port()); }
  // The listed name: only ever reached with a pinned IP.
  static std::string Named(const std::string& rest = "") { return "https://backend.test:" + Port() + rest; }
  static std::string Literal(const std::string& host, const std::string& rest) {
    return "https://" + host + ":" + Port() + rest;
  }
  static json NotInitialised() {
    return Ok({{"body", ""}, {"error", "未初始化：请先调用 initialize 获取服务器地址"}, {"raw_body", ""}, {"status_code", 0}});
  }
  void SetServer(const std::string& address, const std::string& ip) {
    ASSERT_EQ(Invoke("set_server", json{{"params", {address, ip}}})["ok"], true);
  }
  // A request that reaches the back end, proving that nothing was sent before it.
  void ExpectNothingSentSince() {
    EXPECT_EQ(Invoke("encrypted_http_get", json{{"params", {{"address", Literal("127.0.0.1", "/marker")}}}})
                  ["value"]["status_code"],
              200);
    EXPECT_EQ(Next()["path"], "/marker");
  }
  // The echoed request inside a successful answer: {method, path, headers, plaintext}.
  static json Echoed(const json& envelope) {
    EXPECT_EQ(envelope["ok"], true) << envelope;
    const json& v = envelope["value"];
    EXPECT_EQ(v["status_code"], 200) << v;
    EXPECT_FALSE(v.contains("error")) << v;
    EXPECT_FALSE(v["raw_body"].get<std::string>().empty());
    return json::parse(v["body"].get<std::string>(), nullptr, false);
  }
  // The extra headers a request carried (names starting "X-"), in arrival order.
  static json ExtraHeaders(const json& echoed) {
    json out = json::array();
    for (const auto& h : echoed["headers"]) {
      if (h[0].get<std::string>().starts_with("X-")) out.push_back(h);
    }
    return out;
  }
};

TEST_F(PassThroughCommands, WithoutAnEndpointOnlyFullUrlsAreSent) {
  for (const std::string address : {"/echo", "echo", "HTTPS://127.0.0.1:1/echo", "Http://x/", ""}) {
    SCOPED_TRACE(address);
    EXPECT_EQ(Invoke("encrypted_http_get", json{{"params", {{"address", address}, {"ip", "127.0.0.2"}}}}),
              NotInitialised());
    EXPECT_EQ(Invoke("encrypted_http_post", json{{"params", {address, nullptr, "{}", "body"}}}), NotInitialised());
  }
  ExpectNothingSentSince();
  json echoed = Echoed(Invoke("encrypted_http_post", json{{"params", {Literal("127.0.0.3", "/echo"), nullptr, nullptr, "b"}}}));
  EXPECT_EQ(echoed["plaintext"], "b");
  EXPECT_EQ(Next()["listener"], "127.0.0.3");
}

// Where a request goes: the current address without its trailing slashes and the path as given,
// pinned to the current IP whatever `ip` says; a full URL as given, pinned only by `ip`.
TEST_F(PassThroughCommands, TargetsAreAssembledAndPinned) {
  struct Row {
    std::string current;  // address stored by set_server (IP 127.0.0.2)
    json params;
    std::string listener, path;
    json sni;
  };
  const Row rows[] = {
      {Named("//"), {{"address", "/echo"}}, "127.0.0.2", "/echo", "backend.test"},
      {Named("/"), {{"address", "/echo"}, {"ip", "127.0.0.3"}}, "127.0.0.2", "/echo", "backend.test"},
      {Named("/p"), {{"address", "echo"}, {"ip", nullptr}}, "127.0.0.2", "/pecho", "backend.test"},
      {Named(), {{"address", "/echo?q=1"}, {"ip", ""}}, "127.0.0.2", "/echo", "backend.test"},
      {Named(), {{"address", Named("/echo")}, {"ip", "127.0.0.3"}}, "127.0.0.3", "/echo", "backend.test"},
      {Named(), {{"address", Literal("127.0.0.3", "/echo")}}, "127.0.0.3", "/echo", nullptr},
      {Named(), {{"address", Literal("127.0.0.3", "/echo")}, {"ip", ""}}, "127.0.0.3", "/echo", nullptr},
      {Named(), {{"address", Literal("127.0.0.1", "/echo")}, {"ip", nullptr}}, "127.0.0.1", "/echo", nullptr},
  };
  for (const Row& r : rows) {
    for (const std::string command : {"encrypted_http_get", "encrypted_http_post"}) {
      SCOPED_TRACE(command + " " + r.current + " " + r.params.dump());
      SetServer(r.current, "127.0.0.2");
      json params = r.params;
      if (command == "encrypted_http_post") params["body"] = "";
      json echoed = Echoed(Invoke(command, json{{"params", params}}));
      EXPECT_EQ(echoed["method"], command == "encrypted_http_get" ? "GET" : "POST");
      EXPECT_EQ(echoed["path"], r.params["address"].get<std::string>().ends_with("?q=1") ? "/echo?q=1" : r.path);
      json logged = Next();
      EXPECT_EQ(logged["listener"], r.listener);
      EXPECT_EQ(logged["sni"], r.sni);
      EXPECT_EQ(logged["path"], r.path);
      // An empty body is sealed and sent like any other.
      if (command == "encrypted_http_post") EXPECT_EQ(logged["plaintext"], "");
    }
  }
  // A capitalised scheme is a path on the current endpoint.
  SetServer(Named("/p"), "127.0.0.2");
  json got = Invoke("encrypted_http_get", json{{"params", {"HTTPS://x", nullptr, nullptr}}});
  EXPECT_EQ(got["value"]["status_code"], 404) << got;
  EXPECT_EQ(Next()["path"], "/pHTTPS://x");
  // "http://" alone is a full URL, handed to the client unchanged: it sends nothing.
  for (const json& ip : {json(nullptr), json("127.0.0.2")}) {
    got = Invoke("encrypted_http_get", json{{"params", {"http://", ip, nullptr}}});
    ASSERT_EQ(got["ok"], true);
    EXPECT_EQ(got["value"]["status_code"], 0);
    EXPECT_EQ(got["value"]["body"], "");
    EXPECT_TRUE(got["value"]["error"].get<std::string>().starts_with(ip.is_null() ? "网络请求失败: " : "URL缺少host"))
        << got;
  }
  ExpectNothingSentSince();
}

// Readable extra headers are sent beside the client's own; unreadable ones send none, silently.
TEST_F(PassThroughCommands, ExtraHeadersAreSentOnlyWhenTheyRead) {
  SetServer(Named(), "127.0.0.2");
  const json two = json::array({{"X-A", "1"}, {"X-B", "two words"}});
  const std::pair<json, json> rows[] = {
      {R"({"X-B":"two words","X-A":"1"})", two},
      {" {\"X-A\":\"1\",\"X-B\":\"two words\"}\n\t", two},
      {nullptr, json::array()},
      {"", json::array()},
      {"{}", json::array()},
      {"[[\"X-A\",\"1\"]]", json::array()},
      {R"({"X-A":"1","X-B":2})", json::array()},
      {R"({"X-A":"1"} x)", json::array()},
      {R"({"X-A":"1"}{})", json::array()},
      {R"({"X-A":null})", json::array()},
      {"not json", json::array()},
  };
  for (const auto& [headers, sent] : rows) {
    for (const std::string command : {"encrypted_http_get", "encrypted_http_post"}) {
      SCOPED_TRACE(command + " " + headers.dump());
      json params = {{"address", "/echo"}, {"headers", headers}, {"body", "b"}};
      json echoed = Echoed(Invoke(command, json{{"params", params}}));
      EXPECT_EQ(ExtraHeaders(echoed), sent);
      Next();
    }
  }
  // A given Content-Type goes beside the client's own.
  json echoed = Echoed(Invoke("encrypted_http_post",
                              json{{"params", {"/echo", nullptr, R"({"Content-Type":"application/json"})", "b"}}}));
  json types = json::array();
  for (const auto& h : echoed["headers"]) {
    if (h[0] == "Content-Type") types.push_back(h[1]);
  }
  EXPECT_EQ(types, json({"text/plain", "application/json"}));
  Next();
}

// Every outcome is a successful answer; "error" is there exactly when the response has one.
TEST_F(PassThroughCommands, OutcomesArriveInsideTheAnswer) {
  SetServer(Literal("127.0.0.1", ""), "127.0.0.2");
  EXPECT_EQ(Invoke("encrypted_http_get", json{{"params", {"/empty", nullptr, nullptr}}}),
            Ok({{"body", ""}, {"raw_body", ""}, {"status_code", 204}}));
  Next();
  json got = Invoke("encrypted_http_get", json{{"params", {"/nothing", nullptr, nullptr}}});
  EXPECT_EQ(got, Ok({{"body", ""}, {"error", "解密响应失败: Base64解码失败: Invalid byte 32, offset 2."},
                     {"raw_body", "no such path"}, {"status_code", 404}}));
  Next();
  SetServer(Literal("127.0.0.1", ""), "not an ip");
  EXPECT_EQ(Invoke("encrypted_http_post", json{{"params", {"/echo", nullptr, nullptr, ""}}}),
            Ok({{"body", ""}, {"error", "解析地址失败: invalid socket address syntax"}, {"raw_body", ""}, {"status_code", 0}}));
  ExpectNothingSentSince();
}

TEST_F(PassThroughCommands, RefusedArgumentsSendNothing) {
  SetServer(Named(), "127.0.0.2");
  const std::pair<const char*, const char*> rows[] = {
      {"encrypted_http_get", R"({})"},
      {"encrypted_http_get", R"({"params":{"ip":"127.0.0.2"}})"},
      {"encrypted_http_get", R"({"params":["/echo",null]})"},
      {"encrypted_http_get", R"({"params":["/echo",null,null,null]})"},
      {"encrypted_http_get", R"({"params":{"address":"/echo","headers":{"X-A":"1"}}})"},
      {"encrypted_http_get", R"({"params":{"address":7}})"},
      {"encrypted_http_post", R"({"params":{"address":"/echo"}})"},
      {"encrypted_http_post", R"({"params":["/echo",null,null]})"},
      {"encrypted_http_post", R"({"params":{"address":"/echo","body":null}})"},
      {"encrypted_http_post", R"({"params":{"address":"/echo","ip":1,"body":""}})"},
  };
  for (const auto& [command, args] : rows) {
    SCOPED_TRACE(std::string(command) + " " + args);
    json got = Invoke(command, args);
    ASSERT_EQ(got["ok"], false) << got;
    EXPECT_TRUE(got["error"].get<std::string>().starts_with(std::string("invalid args `params` for command `") +
                                                            command + "`: "))
        << got;
  }
  EXPECT_EQ(Invoke("encrypted_http_get", R"({"params":[1,null,null]})"),
            Err("invalid args `params` for command `encrypted_http_get`: "
                "invalid type: integer `1`, expected a string"));
  EXPECT_EQ(Invoke("encrypted_http_post", R"({"params":"x"})"),
            Err("invalid args `params` for command `encrypted_http_post`: "
                "invalid type: string \"x\", expected struct EncryptedHttpPostParams"));
  ExpectNothingSentSince();
}

// No JSON-RPC lock is taken: the requests finish while a back-end call holds it.
TEST_F(PassThroughCommands, RequestsRunWhileAJsonRpcCallHoldsItsLock) {
  const std::string release = shared_certdir() + "/release-passthrough";
  std::filesystem::remove(release);
  ScriptRpc({{"quorvane.verification_code", {{"hold", release}, {"result", {{"captcha_id", "c"}}}}}});
  auto held = Start("get_verification_code");
  ASSERT_EQ(Next()["request"]["method"], "quorvane.verification_code");
  SetServer(Named(), "127.0.0.2");
  Echoed(Invoke("encrypted_http_get", json{{"params", {"/echo", nullptr, nullptr}}}));
  EXPECT_EQ(Next()["listener"], "127.0.0.2");
  Echoed(Invoke("encrypted_http_post", json{{"params", {Literal("127.0.0.3", "/echo"), nullptr, nullptr, "x"}}}));
  EXPECT_EQ(Next()["listener"], "127.0.0.3");
  { std::ofstream(release).put('\n'); }
  EXPECT_EQ(held->Get()["ok"], false);  // the captcha reply lacks fields; what matters is that it ends
}

}  // namespace
