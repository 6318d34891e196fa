// Endpoint commands through the dispatcher: the encrypted HTTP client's endpoint read back and
// replaced by hand, and discovery switching both process-wide clients. These tests change the
// process-wide clients, so they have an executable of their own.
#include <gtest/gtest.h>

#include "common/base64.h"
#include "command_suite.h"

namespace {

using encrypted_http::testing::DohResponder;
using encrypted_http::testing::shared_certdir;
using encrypted_http::testing::shared_key_text;
using nlohmann::json;
using testing_support::Err;
using testing_support::Ok;

// Fixture for tests that follow where requests arrive. The fake back end logs each request, and
// next_request() hands the log back one entry at a time, so a test must take off every probe
// before it asks LoginReaches(), which would otherwise read the older entry.
class EndpointCommands : public testing_support::CommandSuite<EndpointCommands> {
 public:
  static json config() {
    return {{"key", shared_key_text()},
            {"health", {{"127.0.0.3", {{"status", 503}}}}},
            {"rpc", {{"quorvane.login", {{"result", {{"success", true}, {"expires_in", 1}}}}}}}};
  }

 protected:
  // Where the next login's request arrives: {listener, sni}.
  json LoginReaches() {
    // Login serves as the marker because it travels through the JSON-RPC client, whose endpoint
    // get_current_server does not report.
    EXPECT_EQ(Invoke("login", R"({"params":["e","p","c","a"]})"),
              Ok({{"success", true}, {"token", nullptr}, {"user", nullptr}, {"expires_in", 1}}));
    json logged = backend_->next_request();
    return {logged["listener"], logged["sni"]};
  }
  // The host is a name and not an address, so a client switched to this endpoint shows
  // "backend.test" as its sni; before the switch the sni is null.
  static std::string Named() { return "https://backend.test:" + std::to_string(backend_->port()); }
};

// The test needs to start with no endpoint set, because the null pair is its reference both before
// and after the refused calls.
TEST_F(EndpointCommands, ServerSetByHandIsReadBackAndLeavesTheJsonRpcEndpoint) {
  const json unset = Ok({{"address", nullptr}, {"ip", nullptr}});
  EXPECT_EQ(Invoke("get_current_server"), unset);
  // Each row pairs the arguments with the tail of the error. Parameters may be an object or an
  // array; the array must have exactly two elements, and a number is refused as ip although the
  // content of a string is not examined.
  const std::pair<const char*, const char*> refused[] = {
      {R"({"params":{"address":"a"}})", "missing field `ip`"},
      {R"({"params":{"address":"a","ip":7}})", "invalid type: integer `7`, expected a string"},
      {R"({"params":["a"]})", "invalid length 1, expected struct SetServerParams with 2 elements"},
      {R"({"params":["a","b","c"]})", "invalid length 3, expected fewer elements in array"},
      {R"({"params":true})", "invalid type: boolean `true`, expected struct SetServerParams"},
  };
  for (const auto& [args, reason] : refused) {
    SCOPED_TRACE(args);
    EXPECT_EQ(Invoke("set_server", args), Err(std::string("invalid args `params` for command `set_server`: ") + reason));
  }
  // Refused calls store nothing, not even in part: the first row had a usable address "a".
  EXPECT_EQ(Invoke("get_current_server"), unset);

  // The unknown field port is ignored in the object form and appears in neither the answer nor the
  // read-back, whereas a surplus array element was refused above.
  EXPECT_EQ(Invoke("set_server", json{{"params", {{"address", Named()}, {"ip", "127.0.0.2"}, {"port", 1}}}}),
            Ok({{"success", true}, {"address", Named()}, {"ip", "127.0.0.2"}}));
  EXPECT_EQ(Invoke("get_current_server"), Ok({{"address", Named()}, {"ip", "127.0.0.2"}}));
  // Stored unchecked.
  EXPECT_EQ(Invoke("set_server", R"({"params":["no scheme","not an ip"]})"),
            Ok({{"success", true}, {"address", "no scheme"}, {"ip", "not an ip"}}));
  EXPECT_EQ(Invoke("get_current_server"), Ok({{"address", "no scheme"}, {"ip", "not an ip"}}));
  EXPECT_EQ(LoginReaches(), json({"127.0.0.1", nullptr}));
}

TEST_F(EndpointCommands, DiscoverySwitchesBothClientsOnlyWhenAnEndpointIsHealthy) {
  // Builds a TXT answer as discovery expects it: the JSON list in base64, wrapped in the double
  // quotes of TXT data.
  auto list = [](const json& items) { return json{{"TXT", {"\"" + common::base64::encode(items.dump()) + "\""}}}; };
  DohResponder doh(shared_certdir(),
                   {{"list.test", list(json::array({{{"i", "127.0.0.3, 127.0.0.2"}, {"a", Named()}}}))},
                    {"sick.test", list(json::array({{{"i", "127.0.0.3"}, {"a", Named()}}}))},
                    {"empty.test", {{"TXT", {{"fault", "empty-answer"}}}}},
                    {"bare.test", {{"TXT", {{"fault", "no-answer"}}}}}});
  // Starts from the current deployment and changes only the resolver's address, so the other
  // settings stay. This must precede the first discovery call.
  auto d = encrypted_http::deployment();
  d.doh_host = "127.0.0.1:" + std::to_string(doh.port());
  encrypted_http::testing::override_deployment(d);
  ::testing::internal::CaptureStdout();
  ::testing::internal::CaptureStderr();

  EXPECT_EQ(Invoke("fetch_domain_items_and_speedtest", R"({"domain":"empty.test"})"), Err("未找到TXT记录"));
  EXPECT_EQ(Invoke("fetch_domain_items_and_speedtest", R"({"domain":"bare.test"})"), Err("DoH响应中没有Answer"));
  EXPECT_EQ(Invoke("fetch_domain_items_and_speedtest", "{}"),
            Err("invalid args `domain` for command `fetch_domain_items_and_speedtest`: "
                "command fetch_domain_items_and_speedtest missing required key domain"));
  // Read and not assumed to be null, since the client is process-wide and may still hold what an
  // earlier test set.
  const json before = Invoke("get_current_server");

  json sick = Invoke("fetch_domain_items_and_speedtest", R"({"domain":"sick.test"})");
  backend_->next_request();  // the probe
  ASSERT_EQ(sick["ok"], true) << sick;
  // An unhealthy list is still an ok answer: the failure sits in the node's own result, and the
  // missing "fastest" tells that nothing was chosen.
  EXPECT_FALSE(sick["value"].contains("fastest"));
  ASSERT_EQ(sick["value"]["results"].size(), 1u);
  EXPECT_EQ(sick["value"]["results"][0]["error"], "HTTP状态码: 503 Service Unavailable");
  EXPECT_EQ(Invoke("get_current_server"), before);
  EXPECT_EQ(LoginReaches(), json({"127.0.0.1", nullptr}));

  json healthy = Invoke("fetch_domain_items_and_speedtest", R"({"domain":"list.test"})");
  // The list names two addresses, so two probes must leave the log before LoginReaches() can see
  // the login.
  backend_->next_request();
  backend_->next_request();
  ASSERT_EQ(healthy["ok"], true) << healthy;
  EXPECT_EQ(healthy["value"]["fastest"], json({{"address", Named()}, {"ip", "127.0.0.2"}}));
  std::vector<std::pair<std::string, bool>> probed;
  for (const auto& r : healthy["value"]["results"]) probed.emplace_back(r["ip"], r["success"]);
  // Results come in the order of the "i" list, failed node first, and are not sorted by speed or
  // success.
  EXPECT_EQ(probed, (std::vector<std::pair<std::string, bool>>{{"127.0.0.3", false}, {"127.0.0.2", true}}));
  EXPECT_EQ(Invoke("get_current_server"), Ok({{"address", Named()}, {"ip", "127.0.0.2"}}));
  EXPECT_EQ(LoginReaches(), json({"127.0.0.2", "backend.test"}));

  // A hand-set endpoint does not redirect the JSON-RPC client.
  EXPECT_EQ(Invoke("set_server", json{{"params", {Named(), "127.0.0.3"}}})["ok"], true);
  // Had the hand-set endpoint taken effect here, the listener would read 127.0.0.3.
  EXPECT_EQ(LoginReaches(), json({"127.0.0.2", "backend.test"}));
  // Discovery's report is the only output, and it shows no key.
  const std::string report = ::testing::internal::GetCapturedStdout();
  // Capturing began before the first failed lookup, so the checks on both streams cover the failed
  // and unhealthy runs too.
  EXPECT_NE(report.find("[选择] 最快节点:"), std::string::npos) << report;
  EXPECT_EQ(report.find(shared_key_text()), std::string::npos);
  EXPECT_EQ(::testing::internal::GetCapturedStderr(), "");
}

}  // namespace
