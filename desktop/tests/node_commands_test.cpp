// Node, configuration and version commands through the dispatcher against the fake back end,
// the application's description, and opening addresses through the shell's opener.
#include <gtest/gtest.h>

#include <limits>

#include "command_suite.h"
#include "deploy/settings.h"

namespace {

using encrypted_http::testing::shared_key_text;
using nlohmann::json;
using testing_support::Err;
using testing_support::Header;
using testing_support::Ok;
using testing_support::Without;

// Fixture whose replies are scripted per test. Besides the back end it uses shell_, which records
// the addresses handed to the launcher and can be told to fail.
class NodeCommands : public testing_support::CommandSuite<NodeCommands> {
 public:
  static json config() { return {{"key", shared_key_text()}}; }

};

// A node as the back end sends it, with a field the application does not know.
const json kNode = {{"group_id", "g1"}, {"group_name", "Asia"}, {"domain", "n1.example"}, {"port", 443},
                    {"agent_protocol", "vless"}, {"area", "hk"}, {"score", 9.5}, {"tags", {"fast", "new"}},
                    {"extra", "{\"sni\":\"a\"}"}, {"unknown", 1}};
// The same node as the command answers it: "unknown" is gone, and extra is still a string and not
// parsed JSON.
const json kNodeAnswer = {{"agent_protocol", "vless"}, {"area", "hk"}, {"domain", "n1.example"},
                          {"extra", "{\"sni\":\"a\"}"}, {"group_id", "g1"}, {"group_name", "Asia"},
                          {"port", 443}, {"score", 9.5}, {"tags", {"fast", "new"}}};
// A node without extra, with an integer score and an empty tag list.
const json kBare = {{"group_id", "g2"}, {"group_name", "EU"}, {"domain", "n2.example"}, {"port", 8443},
                    {"agent_protocol", "trojan"}, {"area", "de"}, {"score", 1}, {"tags", json::array()}};
// The absent extra becomes an explicit null, so callers find the key in either case. Score is
// written as 1.0, but JSON equality compares by value, so 1 would match as well.
const json kBareAnswer = {{"agent_protocol", "trojan"}, {"area", "de"}, {"domain", "n2.example"}, {"extra", nullptr},
                          {"group_id", "g2"}, {"group_name", "EU"}, {"port", 8443}, {"score", 1.0},
                          {"tags", json::array()}};
const json kConfig = {{"config_key", "k"}, {"config_value", "v"}, {"value_type", "string"}, {"category", "ui"},
                      {"description", "d"}};
// Serves as both reply and expected answer, because check_version returns these fields unchanged.
// Taking one out, as its cases do with enable_purchase and platform, makes the reply unreadable.
const json kVersion = {{"platform", "linux"}, {"latest_version", "1.2.0"}, {"min_version", "1.0.0"},
                       {"update_message", "更新"}, {"download_url", "https://dl.example/x"}, {"release_notes", "n"},
                       {"needs_update", true}, {"force_update", false}, {"current_version", "1.1.0"},
                       {"enable_purchase", true}};

// Each back-end command, for each kind of reply: the exact envelope, the parameters and the
// bearer header of its request.
TEST_F(NodeCommands, EveryKindOfReplyGivesItsEnvelope) {
  // One command with one set of arguments. result must turn into answer, and wrong_shape into
  // prefix plus wrong_text. A wrong_text that ends in ": " is only the fixed beginning of the
  // message.
  struct Case {
    std::string command;
    json args;
    std::string method;
    // When false, the request must carry no Authorization header even though a token is stored.
    bool bearer;
    json params;
    json result;
    json answer;
    std::string prefix;
    json wrong_shape;  // a result that does not read
    std::string wrong_text;
  };
  // The order matters, since a token given in one row stays for the next ones: J1 holds for the
  // first three rows and J2 from the fourth on. An empty area is sent but a null one is left out,
  // and likewise user_id 0 is sent but null is not. For the node list, a reply without a "nodes"
  // key, or one that is no object, has its own message, while "nodes": null counts as a parse
  // failure.
  const Case cases[] = {
      {"get_node_information", {{"area", "hk"}, {"jwtToken", "J1"}}, "quorvane.get_node_info", true,
       {{"area", "hk"}}, kNode, kNodeAnswer, "获取节点信息失败: ", Without(kNode, "port"),
       "Failed to parse node info response: missing field `port`"},
      {"get_node_information", json::object(), "quorvane.get_node_info", true, json::object(), kBare, kBareAnswer,
       "获取节点信息失败: ", json::array({kNode}), "Failed to parse node info response: "},
      {"get_all_nodes_information", {{"area", ""}}, "quorvane.get_nodes_info", true, {{"area", ""}},
       {{"nodes", {kNode, kBare}}, {"total", 2}}, json::array({kNodeAnswer, kBareAnswer}), "获取所有节点信息失败: ",
       {{"total", 0}}, "Missing 'nodes' field in response"},
      {"get_all_nodes_information", {{"jwtToken", "J2"}}, "quorvane.get_nodes_info", true, json::object(),
       {{"nodes", json::array()}}, json::array(), "获取所有节点信息失败: ", {{"nodes", nullptr}},
       "Failed to parse nodes info response: "},
      {"get_all_nodes_information", {{"area", nullptr}}, "quorvane.get_nodes_info", true, json::object(),
       {{"nodes", {kBare}}}, json::array({kBareAnswer}), "获取所有节点信息失败: ", json::array({kBare}),
       "Missing 'nodes' field in response"},
      {"get_all_nodes_information", json::object(), "quorvane.get_nodes_info", true, json::object(),
       {{"nodes", {kBare}}}, json::array({kBareAnswer}), "获取所有节点信息失败: ", "text",
       "Missing 'nodes' field in response"},
      {"get_app_config", {{"category", "ui"}}, "quorvane.get_app_config", false, {{"category", "ui"}},
       {{"configs", {kConfig, Without(kConfig, "x")}}}, {{"configs", {kConfig, kConfig}}}, "获取应用配置失败: ",
       {{"configs", {Without(kConfig, "category")}}},
       "Failed to parse app config response: missing field `category`"},
      {"get_app_config", json::object(), "quorvane.get_app_config", false, json::object(),
       {{"configs", json::array()}}, {{"configs", json::array()}}, "获取应用配置失败: ", json::object(),
       "Failed to parse app config response: missing field `configs`"},
      {"check_version", {{"params", {{"platform", "linux"}, {"current_version", "1.1.0"}, {"user_id", 0}}}},
       "quorvane.check_version", false, {{"current_version", "1.1.0"}, {"platform", "linux"}, {"user_id", 0}},
       kVersion, kVersion, "检查版本更新失败: ", Without(kVersion, "enable_purchase"),
       "Failed to parse check version response: missing field `enable_purchase`"},
      {"check_version", {{"params", {"linux", "1.1.0", nullptr}}}, "quorvane.check_version", false,
       {{"current_version", "1.1.0"}, {"platform", "linux"}}, kVersion, kVersion, "检查版本更新失败: ",
       Without(kVersion, "platform"), "Failed to parse check version response: missing field `platform`"},
  };

  // Storing a token first means that a missing header in the get_app_config and check_version rows
  // comes from the command and not from the lack of a token.
  ASSERT_EQ(Invoke("set_jwt_token", json{{"token", "T0"}}), Ok({{"message", "JWT token set"}}));
  std::string token = "T0";
  for (const Case& c : cases) {
    SCOPED_TRACE(c.command + " " + c.args.dump());
    // A good result, an error with a message, a rejected token, a plain HTTP failure and an
    // unreadable result. Unlike in track_event, each failure carries the command's prefix.
    const std::pair<json, json> outcomes[] = {
        {{{"result", c.result}}, Ok(c.answer)},
        {Error(500, "boom 失败"), Err(c.prefix + "RPC error: boom 失败")},
        {Error(401, "denied"), Err(c.prefix + "UNAUTHORIZED")},
        {{{"status", 503}, {"body", "maintenance window"}}, Err(c.prefix + "HTTP 503 Service Unavailable: maintenance window")},
        {{{"result", c.wrong_shape}}, Err(c.prefix + c.wrong_text)},
    };
    // Built from outcomes in order, because the back end hands out one reply per call.
    json sequence = json::array();
    for (const auto& o : outcomes) sequence.push_back(o.first);
    Script({{c.method, sequence}});
    // Mirrors the application, which keeps the last given token. Rows without jwtToken leave the
    // variable alone and so expect the earlier token.
    if (c.args.contains("jwtToken")) token = c.args["jwtToken"];
    for (const auto& [action, envelope] : outcomes) {
      SCOPED_TRACE(action.dump());
      json got = Invoke(c.command, c.args);
      // The reader's own message after a parse failure's fixed text is the reader's wording.
      if (envelope["ok"] == false && got["ok"] == false && c.wrong_text.ends_with(": ") &&
          envelope["error"] == c.prefix + c.wrong_text) {
        // Reached only for an unreadable result whose wording is left open; the other failures
        // must match their envelope exactly.
        EXPECT_TRUE(got["error"].get<std::string>().starts_with(c.prefix + c.wrong_text)) << got;
        // Something has to follow the fixed text, so an empty reason does not pass.
        EXPECT_GT(got["error"].get<std::string>().size(), (c.prefix + c.wrong_text).size()) << got;
      } else {
        EXPECT_EQ(got, envelope);
      }
      // Taken for failed outcomes too, since those requests did reach the back end; leaving one in
      // the log would shift the checks that follow.
      json logged = Next();
      EXPECT_EQ(logged["request"]["method"], c.method);
      // Compared as JSON values, so key order is not checked here.
      EXPECT_EQ(logged["request"]["params"], c.params);
      // Header() gives null for an absent header, which is compared as a JSON null.
      EXPECT_EQ(Header(logged, "Authorization"), c.bearer ? json("Bearer " + token) : json(nullptr));
    }
  }
}

// Refused arguments are the reader's texts and reach no back end.
TEST_F(NodeCommands, RefusedArgumentsSendNothing) {
  Script({{"quorvane.get_app_config", {{"result", {{"configs", json::array()}}}}}});
  // The array form of check_version needs exactly three elements: two are refused, and so are four
  // even if the last is null, while three with a null user_id pass in the test above. A user_id of
  // 9223372036854775808 is one more than the largest signed 64-bit integer.
  const std::pair<const char*, const char*> rows[] = {
      {"check_version", R"({"params":["linux","1.1.0"]})"},
      {"check_version", R"({"params":["linux","1.1.0",null,null]})"},
      {"check_version", R"({"params":{"platform":"linux","current_version":"1","user_id":1.5}})"},
      {"check_version", R"({"params":{"platform":"linux","current_version":"1","user_id":"7"}})"},
      {"check_version", R"({"params":{"platform":"linux","current_version":"1","user_id":9223372036854775808}})"},
      {"check_version", R"({"params":{"platform":"linux"}})"},
      {"get_node_information", R"({"area":5})"},
      {"get_all_nodes_information", R"({"jwtToken":true})"},
      {"get_app_config", R"({"category":[]})"},
      {"open_url", R"({})"},
  };
  for (const auto& [command, args] : rows) {
    SCOPED_TRACE(std::string(command) + " " + args);
    json got = Invoke(command, args);
    // Only the refusal is checked here, not its text.
    EXPECT_EQ(got["ok"], false) << got;
  }
  // The one call that may reach the back end. Its request must be first in the log, which would
  // not hold if a refused row had sent something.
  EXPECT_EQ(Invoke("get_app_config")["ok"], true);
  EXPECT_EQ(Next()["request"]["method"], "quorvane.get_app_config");  // nothing was sent before it
  // open_url without an address must not get as far as the launcher.
  EXPECT_TRUE(shell_.opened.empty());
}

// The token given with a node command is stored for later calls of every command.
TEST_F(NodeCommands, GivenTokenStaysForLaterCalls) {
  Script({{"quorvane.get_node_info", Error(401, "no")},
          {"quorvane.get_nodes_info", {{"result", {{"nodes", json::array()}}}}}});
  // The token is stored before the call is made, so it stays even though this very call is
  // answered with 401.
  EXPECT_EQ(Invoke("get_node_information", json{{"jwtToken", "KEPT"}}), Err("获取节点信息失败: UNAUTHORIZED"));
  EXPECT_EQ(Header(Next(), "Authorization"), "Bearer KEPT");
  // A null jwtToken means that none was given: it does not clear the stored one.
  EXPECT_EQ(Invoke("get_all_nodes_information", json{{"jwtToken", nullptr}}), Ok(json::array()));
  EXPECT_EQ(Header(Next(), "Authorization"), "Bearer KEPT");
  // Called without arguments, set_jwt_token clears the token, and the next request goes out
  // without the header.
  Invoke("set_jwt_token");
  EXPECT_EQ(Invoke("get_all_nodes_information"), Ok(json::array()));
  EXPECT_EQ(Header(Next(), "Authorization"), nullptr);
}

TEST_F(NodeCommands, AppInfoNeedsNoBackend) {
  // The only scripted reply is a failure, so an answer that depended on it could not equal info.
  Script({{"quorvane.get_app_config", {{"status", 503}}}});
  // The contact values are taken from the deployment settings and not repeated, so a change there
  // does not break the test.
  const json info = {{"app_name", "Tindrel加速器"}, {"app_version", "0.0.1"},
                     {"customer_service_email", std::string(deploy::kCustomerServiceEmail)},
                     {"customer_service_url", std::string(deploy::kCustomerServiceUrl)}};
  EXPECT_EQ(Invoke("get_app_info"), Ok(info));
  // Surplus arguments are ignored.
  EXPECT_EQ(Invoke("get_app_info", json{{"x", 1}}), Ok(info));
}

// Only the opener's allow-list reaches the launcher; the address is passed on unchanged.
TEST_F(NodeCommands, OpenUrlGoesThroughTheOpener) {
  const std::string refused = "Failed to open URL: URL not allowed: only http, https, mailto and tel addresses open";
  struct Row {
    std::string url;
    bool opens;
  };
  // The scheme is matched without regard to case, and the trailing space of the second address
  // must arrive unchanged. The empty string and the bare path have no scheme and are refused like
  // file, javascript and ftp.
  const Row rows[] = {
      {"https://pay.example/x?a=1#f", true}, {"HTTP://Pay.Example/ ", true}, {"mailto:a@b.example", true},
      {"tel:+123", true},                    {"file:///etc/passwd", false},  {"javascript:alert(1)", false},
      {"", false},                           {"/usr/bin/xterm", false},      {"ftp://x.example/", false},
  };
  for (const Row& r : rows) {
    SCOPED_TRACE(r.url);
    // Emptied for each row, so that opened holds at most the address of the current one.
    shell_.opened.clear();
    json got = Invoke("open_url", json{{"url", r.url}});
    if (r.opens) {
      EXPECT_EQ(got, Ok({{"success", true}, {"url", r.url}}));
      EXPECT_EQ(shell_.opened, std::vector<std::string>{r.url});
    } else {
      EXPECT_EQ(got, Err(refused));
      // The refusal comes before the launcher is called, not after.
      EXPECT_TRUE(shell_.opened.empty());
    }
  }
  // An allowed address can still fail in the launcher; its message then follows the same "Failed
  // to open URL: " beginning as a refusal.
  shell_.launch_error = "no handler for https";
  EXPECT_EQ(Invoke("open_url", json{{"url", "https://a.example/"}}), Err("Failed to open URL: no handler for https"));
  // Cleared so that the failure does not outlast this check.
  shell_.launch_error.reset();
}

}  // namespace
