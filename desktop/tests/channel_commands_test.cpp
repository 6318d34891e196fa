// The sales-channel commands through the dispatcher: the clipboard's steps against a shell
// double (the real clipboard is the window test's), binding a channel on the shared client, and
// the sales event's own sealed request against the fake back end.
#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <regex>
#include <set>
#include <sstream>

#include "command_suite.h"
#include "common/base64.h"
#include "common/utf8.h"
#include "lib/commands/channel.h"

namespace {

using encrypted_http::testing::DohResponder;
using encrypted_http::testing::shared_certdir;
using encrypted_http::testing::shared_key_text;
using nlohmann::json;
using platform::ClipboardRead;
using testing_support::Err;
using testing_support::Header;
using testing_support::Ok;

// Splits printed output into lines without their breaks. Empty text gives an empty list, while a
// blank line gives an empty string, so comparing with {} means that nothing at all was printed.
std::vector<std::string> Lines(const std::string& text) {
  std::vector<std::string> out;
  std::istringstream in(text);
  for (std::string line; std::getline(in, line);) out.push_back(line);
  return out;
}

class ChannelCommands : public testing_support::CommandSuite<ChannelCommands> {
 public:
  static json config() { return {{"key", shared_key_text()}, {"paths", {{"/marker", {{"status", 200}}}}}}; }

 protected:
  // The bound outlives a test. One that shortens it may stop early at a failed ASSERT, so the
  // usual value is put back here and not at the test's end.
  void TearDown() override { lib::testing::set_sales_event_timeout(lib::kSalesEventTimeout); }
  static std::string Port() { return std::to_string(backend_->port()); }
  // A back-end call that is sent, proving that nothing was sent before it.
  void ExpectNothingSentSince() {
    // Next() hands out the logged requests in order. Had an earlier command sent something, its
    // request would come out here in place of "/marker". The path is answered by config().
    Invoke("encrypted_http_get", json{{"params", {"https://127.0.0.1:" + Port() + "/marker", nullptr, nullptr}}});
    EXPECT_EQ(Next()["path"], "/marker");
  }
  // The answer of report_sales_event with what it printed on each output.
  struct Run {
    json answer;
    std::vector<std::string> out;
    std::string err;
  };
  // Google Test allows one capture per stream at a time, so this must not be called while a test
  // is capturing. The default arguments are valid ones, for tests that look only at the reply.
  Run Report(const json& args = {{"inviteCode", "C1"}, {"eventType", "install"}}) {
    ::testing::internal::CaptureStdout();
    ::testing::internal::CaptureStderr();
    Run r;
    r.answer = Invoke("report_sales_event", args);
    r.out = Lines(::testing::internal::GetCapturedStdout());
    r.err = ::testing::internal::GetCapturedStderr();
    return r;
  }
};

const std::string kSpace = "\xE3\x80\x80";  // U+3000

// Each step's reason and line; the text itself is never printed.
TEST_F(ChannelCommands, ClipboardStepsGiveTheirReasonsAndLines) {
  using S = ClipboardRead::Status;
  struct Row {
    ClipboardRead read;
    json answer;
    std::vector<std::string> lines;
  };
  auto text = [](std::string t) { return ClipboardRead{S::kText, std::move(t), {}}; };
  auto b64 = [&](const std::string& s) { return text(common::base64::encode(s)); };
  auto no = [](const char* reason) { return json{{"reason", reason}, {"success", false}}; };
  // The rows follow the command's steps: reach the clipboard, get text, trim, decode, check UTF-8,
  // parse, take qd. Each one passes the steps before its own. Only the ends are trimmed, so a line
  // break inside the Base64 text is refused, as is a text of 11 characters that lacks its padding.
  // An empty qd is still a success, with an empty invite code.
  const Row rows[] = {
      {{S::kUnavailable, {}, "no display"}, no("clipboard_access_failed"), {"[渠道检测] 无法访问粘贴板: no display"}},
      {{S::kNoText, {}, "only an image"}, no("no_text"), {"[渠道检测] 粘贴板无文本内容: only an image"}},
      {text(" \t\r\n" + kSpace), no("empty"), {}},
      {text(""), no("empty"), {}},
      {text("eyJxZCI6NX0"), no("not_base64"), {"[渠道检测] 非 Base64 格式"}},
      {text("eyJx\nZCI6NX0="), no("not_base64"), {"[渠道检测] 非 Base64 格式"}},
      {b64("\xff"), no("not_utf8"), {"[渠道检测] Base64 解码后非 UTF-8"}},
      {b64("hello"), no("not_json"), {"[渠道检测] 非 JSON 格式"}},
      {b64("{\"qd\":\"a\"} {}"), no("not_json"), {"[渠道检测] 非 JSON 格式"}},
      {b64("[1]"), no("no_qd_field"), {"[渠道检测] JSON 中无 qd 字段"}},
      {b64("{\"qd\":5}"), no("no_qd_field"), {"[渠道检测] JSON 中无 qd 字段"}},
      {b64("{\"QD\":\"x\"}"), no("no_qd_field"), {"[渠道检测] JSON 中无 qd 字段"}},
      {b64("{\"qd\":\"\"}"), {{"invite_code", ""}, {"success", true}}, {"[渠道检测] 检测到渠道码: "}},
      {text(kSpace + common::base64::encode(" {\"qd\":\"C1\",\"x\":1} ") + " \n"),
       {{"invite_code", "C1"}, {"success", true}},
       {"[渠道检测] 检测到渠道码: C1"}},
  };
  for (const Row& r : rows) {
    SCOPED_TRACE(r.read.text + r.read.error);
    shell_.clipboard = r.read;
    ::testing::internal::CaptureStdout();
    json got = Invoke("read_channel_from_clipboard");
    const std::string out = ::testing::internal::GetCapturedStdout();
    EXPECT_EQ(got, Ok(r.answer));
    EXPECT_EQ(Lines(out), r.lines);
    const std::string_view content = common::utf8::trim_white_space(r.read.text);
    // Empty text is left out, because searching for an empty string matches at position 0 and the
    // check would fail for nothing.
    if (r.answer["success"] == false && !content.empty()) {
      EXPECT_EQ(out.find(content), std::string::npos);
    }
  }
}

// The token goes only as the "token" parameter; without one nothing is sent.
TEST_F(ChannelCommands, BindingAChannelSendsTheTokenAsItsParameter) {
  Invoke("set_jwt_token");
  EXPECT_EQ(Invoke("bind_sales_channel", R"({"params":{"sales_invite_code":"S1"}})"), Err("绑定渠道失败: 未登录"));
  ExpectNothingSentSince();

  // The struct may arrive as an object or as an array of its fields in order, as the later calls
  // with ["S1"] do. That is why the empty and the two-element array are refused for their length
  // and not for their type.
  const std::pair<const char*, std::string> refused[] = {
      {R"({"params":{}})", "missing field `sales_invite_code`"},
      {R"({"params":[]})", "invalid length 0, expected struct BindSalesChannelParams with 1 element"},
      {R"({"params":["a","b"]})", "invalid length 2, expected fewer elements in array"},
      {R"({"params":5})", "invalid type: integer `5`, expected struct BindSalesChannelParams"},
      {R"({"params":{"sales_invite_code":1}})", "invalid type: integer `1`, expected a string"},
  };
  // Signed in from here on, so the refusals below can come only from the arguments.
  Invoke("set_jwt_token", json{{"token", "SIGNED-IN"}});
  for (const auto& [args, reason] : refused) {
    SCOPED_TRACE(args);
    EXPECT_EQ(Invoke("bind_sales_channel", args),
              Err("invalid args `params` for command `bind_sales_channel`: " + reason));
  }
  ExpectNothingSentSince();

  const json result = {{"success", false}, {"message", "already bound"}};
  // Each pair is the back end's reply and the envelope it has to become. The command does not
  // judge the result: one with success false, or a plain text, is still Ok, while null counts as
  // no result. A 401 becomes UNAUTHORIZED whatever its message.
  const std::pair<json, json> outcomes[] = {
      {{{"result", result}}, Ok(result)},
      {{{"result", "text"}}, Ok("text")},
      {{{"result", nullptr}}, Err("绑定渠道失败: No result in response")},
      {Error(500, "code_not_found"), Err("绑定渠道失败: RPC error: code_not_found")},
      {Error(401, "x"), Err("绑定渠道失败: UNAUTHORIZED")},
      {{{"status", 503}, {"body", "down"}}, Err("绑定渠道失败: HTTP 503 Service Unavailable: down")},
  };
  json sequence = json::array();
  // The back end takes one reply from the sequence per call, so the loop below has to run the
  // outcomes in this same order and send one request for each.
  for (const auto& o : outcomes) sequence.push_back(o.first);
  Script({{"quorvane.webview.bind_sales_channel", sequence}});
  ::testing::internal::CaptureStdout();
  ::testing::internal::CaptureStderr();
  for (const auto& [action, envelope] : outcomes) {
    SCOPED_TRACE(action.dump());
    EXPECT_EQ(Invoke("bind_sales_channel", R"({"params":["S1"]})"), envelope);
    json logged = Next();
    EXPECT_EQ(logged["request"]["method"], "quorvane.webview.bind_sales_channel");
    EXPECT_EQ(testing_support::SentParams(logged), R"({"sales_invite_code":"S1","token":"SIGNED-IN"})");
    EXPECT_EQ(Header(logged, "Authorization"), nullptr);
  }
  // The commands print nothing, so no line can hold the token.
  EXPECT_EQ(::testing::internal::GetCapturedStdout(), "");
  EXPECT_EQ(::testing::internal::GetCapturedStderr(), "");
}

// The request as the back end opens it: sorted keys, two fresh identifiers, no credential; sent
// to the base address, then to set_server's address, then to the discovered one.
TEST_F(ChannelCommands, SalesEventBuildsItsOwnRequest) {
  // The id "other" is not the one that was sent, and the reply is accepted all the same: the
  // command does not match them.
  const std::string reply = R"({"jsonrpc":"2.0","id":"other","result":{"success":true}})";
  Script({{"quorvane.sales_event", {{"reply", reply}}}});
  Invoke("set_jwt_token", json{{"token", "SIGNED-IN"}});
  const std::regex uuid("[0-9a-f]{8}-[0-9a-f]{4}-4[0-9a-f]{3}-[89ab][0-9a-f]{3}-[0-9a-f]{12}");

  auto list = json::array({{{"i", "127.0.0.3"}, {"a", "https://127.0.0.3:" + Port() + "/"}}});
  DohResponder doh(shared_certdir(), {{"list.test", {{"TXT", {"\"" + common::base64::encode(list.dump()) + "\""}}}}});
  auto d = encrypted_http::deployment();
  d.doh_host = "127.0.0.1:" + std::to_string(doh.port());
  encrypted_http::testing::override_deployment(d);

  // Kept across all stages: 3 stages of 2 calls with 2 identifiers each give 12 values, and no two
  // may be equal, not even the id and the token of one request.
  std::set<std::string> ids;
  // [how the address is set, where the request lands, the URL printed]
  const std::string base = "https://127.0.0.1:" + Port() + "/api/encryption/rpc";
  // The stages share one port and differ in loopback address, so the logged listener shows which
  // setting was in force. Their order matters, since each stage replaces the address left by the
  // one before.
  const std::tuple<std::string, std::string, std::string> stages[] = {
      {"none", "127.0.0.1", base},
      {"set_server", "127.0.0.2", "https://127.0.0.2:" + Port() + "/api/encryption/rpc"},
      {"discovery", "127.0.0.3", "https://127.0.0.3:" + Port() + "/api/encryption/rpc"},
  };
  for (const auto& [how, listener, url] : stages) {
    SCOPED_TRACE(how);
    if (how == "set_server") {
      ASSERT_EQ(Invoke("set_server", json{{"params", {"https://127.0.0.2:" + Port() + "//", "127.0.0.9"}}})["ok"], true);
    } else if (how == "discovery") {
      ::testing::internal::CaptureStdout();
      json found = Invoke("fetch_domain_items_and_speedtest", R"({"domain":"list.test"})");
      ::testing::internal::GetCapturedStdout();
      ASSERT_EQ(found["value"]["fastest"]["ip"], "127.0.0.3") << found;
      // Discovery sends its own request to the server. It has to be taken from the log here, or
      // the next read would get it instead of the sales event.
      EXPECT_EQ(Next()["path"], "/health");
    }
    for (int call = 0; call < 2; ++call) {
      Run r = Report(json{{"inviteCode", "码-7"}, {"eventType", "install"}});
      EXPECT_EQ(r.answer, Ok({{"response", {{"success", true}}}, {"success", true}}));
      json logged = Next();
      EXPECT_EQ(logged["listener"], listener);
      EXPECT_EQ(logged["path"], "/api/encryption/rpc");
      EXPECT_EQ(Header(logged, "Authorization"), nullptr);
      EXPECT_EQ(Header(logged, "Content-Type"), "text/plain");
      const std::string sent = logged["plaintext"];
      const json req = json::parse(sent);
      EXPECT_EQ(sent, req.dump());  // compact, keys in ascending order
      EXPECT_EQ(req["jsonrpc"], "2.0");
      EXPECT_EQ(req["method"], "quorvane.sales_event");
      // With the sizes fixed at 4 and 3, a field added to the request, such as a credential, fails
      // the test. The token in params is a fresh UUID and not the signed-in one.
      EXPECT_EQ(req.size(), 4u);
      EXPECT_EQ(req["params"].size(), 3u);
      EXPECT_EQ(req["params"]["event_type"], "install");
      EXPECT_EQ(req["params"]["invite_code"], "码-7");
      for (const std::string& id : {req["id"].get<std::string>(), req["params"]["token"].get<std::string>()}) {
        EXPECT_TRUE(std::regex_match(id, uuid)) << id;
        EXPECT_TRUE(ids.insert(id).second) << id << " was sent before";
      }
      EXPECT_EQ(r.out, (std::vector<std::string>{"[SalesEvent] 请求: " + sent, "[SalesEvent] 发送到: " + url,
                                                 "[SalesEvent] 响应: " + reply}));
      EXPECT_EQ(r.err, "");
      for (const std::string& secret : {std::string("SIGNED-IN"), shared_key_text()}) {
        EXPECT_EQ(sent.find(secret), std::string::npos);
        for (const auto& line : r.out) EXPECT_EQ(line.find(secret), std::string::npos) << line;
      }
    }
  }
}

// Every reachable outcome of the reply: its answer and the lines of its path.
TEST_F(ChannelCommands, SalesEventOutcomes) {
  // Sets the address explicitly, because one left by another test may still be in force.
  ASSERT_EQ(Invoke("set_server", json{{"params", {"https://127.0.0.1:" + Port(), "127.0.0.9"}}})["ok"], true);
  const std::string url = "https://127.0.0.1:" + Port() + "/api/encryption/rpc";
  struct Row {
    json action;
    json answer;      // the envelope; an error text ending in ": " is matched as a prefix
    json response;    // the "[SalesEvent] 响应" line's text, or null when there is none
    int bound_ms = 0;  // 0: the usual bound
  };
  // Eleven bytes encode to 16 characters with one "=" at the end. Decoded they are too short for a
  // sealed reply, while 27 bytes pass the length check and fail in the cipher. Cutting the text to
  // 15 characters removes the padding; adding a line break puts byte 10 at offset 16, and it is
  // not trimmed.
  const std::string eleven = common::base64::encode(std::string(11, 'x'));
  // The body is decoded as raw bytes with no change of character set, so the zero after the first
  // "A" is refused at offset 1.
  const std::string utf16 = "4100410041004100";  // "AAAA" in UTF-16LE
  // Only a boolean false in result.success makes the outcome unsuccessful; a missing field, the
  // text "no", a result that is no object, or a reply without a result all count as success. The
  // presence of "error" decides, not its value, so even null gives an RPC error.
  const Row rows[] = {
      {{{"reply", R"({"result":{"success":true,"n":1}})"}}, Ok({{"response", {{"n", 1}, {"success", true}}}, {"success", true}}),
       R"({"result":{"success":true,"n":1}})"},
      {{{"reply", R"({"result":{"success":false}})"}}, Ok({{"response", {{"success", false}}}, {"success", false}}),
       R"({"result":{"success":false}})"},
      {{{"reply", R"({"result":{"success":"no"}})"}}, Ok({{"response", {{"success", "no"}}}, {"success", true}}),
       R"({"result":{"success":"no"}})"},
      {{{"reply", R"({"result":[false]})"}}, Ok({{"response", {false}}, {"success", true}}), R"({"result":[false]})"},
      {{{"reply", R"({"jsonrpc":"2.0","id":"x"})"}}, Ok({{"response", nullptr}, {"success", true}}),
       R"({"jsonrpc":"2.0","id":"x"})"},
      {{{"reply", "[1, 2]"}}, Ok({{"response", nullptr}, {"success", true}}), "[1, 2]"},
      {{{"reply", R"({"error":null,"result":1})"}}, Err("RPC 错误: null"), R"({"error":null,"result":1})"},
      {{{"reply", R"({"error":{"message":"m","code":7}})"}}, Err(R"(RPC 错误: {"code":7,"message":"m"})"),
       R"({"error":{"message":"m","code":7}})"},
      {{{"reply", "not json"}}, Err("解析响应 JSON 失败: "), "not json"},
      {{{"sealed_hex", "7b7d ff"}}, Err("响应非 UTF-8: invalid utf-8 sequence of 1 bytes from index 2"), nullptr},
      {{{"bad_seal", true}}, Err("解密响应失败: cipher operation failed"), nullptr},
      {{{"body", common::base64::encode(std::string(27, 'x'))}}, Err("解密响应失败: cipher operation failed"), nullptr},
      {{{"body", eleven}}, Err("响应数据太短"), nullptr},
      {{{"body", ""}}, Err("响应数据太短"), nullptr},
      {{{"body", "not base64!"}}, Err("Base64 解码响应失败: Invalid byte 32, offset 3."), nullptr},
      {{{"body", eleven.substr(0, 15)}}, Err("Base64 解码响应失败: Invalid padding"), nullptr},
      {{{"body", eleven + "\n"}}, Err("Base64 解码响应失败: Invalid byte 10, offset 16."), nullptr},
      {{{"body_hex", utf16}}, Err("Base64 解码响应失败: Invalid byte 0, offset 1."), nullptr},
      {{{"status", 503}, {"body", "maintenance"}}, Err("HTTP 错误: 503 Service Unavailable"), nullptr},
      {{{"status", 302}, {"location", "/elsewhere"}}, Err("HTTP 错误: 302 Found"), nullptr},
      // The body of a failure is not read: it would come only after the wait for the answer.
      {{{"status", 503}, {"body", "late"}, {"body_delay", 25}}, Err("HTTP 错误: 503 Service Unavailable"), nullptr},
      {{{"reply", "{}"}, {"header_delay", 4}}, Err("网络请求失败: "), nullptr, 1500},
      {{{"reply", "{}"}, {"body_delay", 4}}, Err("读取响应失败: "), nullptr, 1500},
      {{{"close", true}}, Err("网络请求失败: "), nullptr},
  };
  for (const Row& r : rows) {
    SCOPED_TRACE(r.action.dump());
    lib::testing::set_sales_event_timeout(r.bound_ms ? std::chrono::milliseconds(r.bound_ms) : lib::kSalesEventTimeout);
    Script({{"quorvane.sales_event", r.action}});
    Run run = Report();
    // An Ok envelope has no error text and gives "", which leads to the exact comparison. A text
    // ending in ": " leaves the detail after it open but requires that there is some.
    const std::string want = r.answer.value("error", "");
    if (want.ends_with(": ")) {
      ASSERT_EQ(run.answer["ok"], false) << run.answer;
      EXPECT_TRUE(run.answer["error"].get<std::string>().starts_with(want)) << run.answer;
      EXPECT_GT(run.answer["error"].get<std::string>().size(), want.size());
    } else {
      EXPECT_EQ(run.answer, r.answer);
    }
    // The request is logged even when its reply fails, so reading one entry per row keeps the log
    // in step.
    const std::string sent = Next()["plaintext"];
    std::vector<std::string> lines = {"[SalesEvent] 请求: " + sent, "[SalesEvent] 发送到: " + url};
    // The line is printed once the reply is opened and found to be UTF-8, before it is parsed:
    // "not json" has one, the rejected seal has none.
    if (!r.response.is_null()) lines.push_back("[SalesEvent] 响应: " + r.response.get<std::string>());
    EXPECT_EQ(run.out, lines);
    EXPECT_EQ(run.err, "");
  }
}

// No JSON-RPC lock: the report and the clipboard answer while a back-end call holds it.
TEST_F(ChannelCommands, SalesEventRunsWhileAJsonRpcCallHoldsItsLock) {
  const std::string release = shared_certdir() + "/release-channel";
  // A file left by an earlier run would release the held call at once.
  std::filesystem::remove(release);
  Script({{"quorvane.verification_code", {{"hold", release}, {"result", {{"captcha_id", "c"}}}}},
          {"quorvane.sales_event", {{"reply", R"({"result":null})"}}}});
  auto held = Start("get_verification_code");
  // Waiting for the request to arrive makes sure that the held call has its lock before the rest
  // runs.
  ASSERT_EQ(Next()["request"]["method"], "quorvane.verification_code");
  ASSERT_EQ(Invoke("set_server", json{{"params", {"https://127.0.0.2:" + Port(), "127.0.0.2"}}})["ok"], true);
  EXPECT_EQ(Report().answer, Ok({{"response", nullptr}, {"success", true}}));
  EXPECT_EQ(Next()["listener"], "127.0.0.2");
  { std::ofstream(release).put('\n'); }
  EXPECT_EQ(held->Get()["ok"], false);  // the reply lacks fields; what matters is that it ends
}

TEST_F(ChannelCommands, SalesEventArgumentsAreRequiredTexts) {
  const std::pair<json, std::string> rows[] = {
      {{{"eventType", "install"}}, "invalid args `inviteCode` for command `report_sales_event`: "
                                   "command report_sales_event missing required key inviteCode"},
      {{{"inviteCode", "C"}, {"eventType", 1}}, "invalid args `eventType` for command `report_sales_event`: "},
      {{{"inviteCode", nullptr}, {"eventType", "install"}}, "invalid args `inviteCode` for command `report_sales_event`: "},
  };
  for (const auto& [args, text] : rows) {
    SCOPED_TRACE(args.dump());
    Run r = Report(args);
    ASSERT_EQ(r.answer["ok"], false);
    EXPECT_TRUE(r.answer["error"].get<std::string>().starts_with(text)) << r.answer;
    EXPECT_TRUE(r.out.empty());
  }
  ExpectNothingSentSince();
}

}  // namespace
