/*
 * Reads a sales channel code out of the clipboard, binds a code to the account, and reports a
 * sales event in a sealed request. The clipboard path is a chain of checks, each ending it with a
 * reason of its own. Binding runs through WithJsonRpc and so under the shared client's lock, while
 * reporting builds, seals, posts and opens its own JSON-RPC message with a single key. The three
 * do not call one another, so a code found by the first reaches the others only as an argument.
 */
#include "lib/commands/channel.h"

#include <atomic>
#include <cstdio>
#include <string_view>

#include "common/base64.h"
#include "common/utf8.h"
#include "encrypted_http/deployment.h"
#include "encrypted_http/encrypted_http_client.h"
#include "encrypted_http/http_engine.h"
#include "jsonrpc_client/jsonrpc_client.h"
#include "lib/commands/jsonrpc_call.h"
#include "platform/shell.h"
#include "seal/seal.h"

namespace lib {
namespace {

using nlohmann::json;

// Held as a count of milliseconds, 30000 at start. Being atomic, it can be replaced while another
// thread reads it; each report loads it once, so a change affects later requests only.
std::atomic<int64_t> g_sales_event_timeout_ms{kSalesEventTimeout.count()};

// Written by length because a string_view need not end in a null byte. The flush makes the line
// appear at once even when stdout is a pipe.
void Print(std::string_view line) {
  std::fwrite(line.data(), 1, line.size(), stdout);
  std::fputc('\n', stdout);
  std::fflush(stdout);
}

// A refusal is an ordinary answer, not an error Outcome. Leaving out the line keeps the refusal
// silent, as for a clipboard holding only white space.
json NoChannel(std::string_view reason, std::string_view line = {}) {
  if (!line.empty()) Print(line);
  return json{{"success", false}, {"reason", reason}};
}

// The address a sales event goes to: the current back-end address, else the base address.
std::string SalesEventUrl() {
  std::optional<std::string> address;
  // Without a usable encrypted client no address can have been stored.
  if (auto http = encrypted_http::ENCRYPTED_HTTP_CLIENT()) address = (*http)->get_current_address();
  // A stored address wins over the configured base. All trailing slashes go, so a base ending in
  // "//" still joins the path with a single one; empty() is tested first because back() on an
  // empty string is undefined.
  std::string base = address ? *address : encrypted_http::deployment().backend_base_url;
  while (!base.empty() && base.back() == '/') base.pop_back();
  return base + "/api/encryption/rpc";
}

}  // namespace

namespace testing {
void set_sales_event_timeout(std::chrono::milliseconds bound) { g_sales_event_timeout_ms = bound.count(); }
}  // namespace testing

// The clipboard's content is never printed: only the code found, or why none was.
Outcome ReadChannelFromClipboard(platform::Shell& shell) {
  using Status = platform::ClipboardRead::Status;
  platform::ClipboardRead read = shell.ReadClipboardText();
  if (read.status == Status::kUnavailable) {
    return NoChannel("clipboard_access_failed", "[渠道检测] 无法访问粘贴板: " + read.error);
  }
  if (read.status == Status::kNoText) return NoChannel("no_text", "[渠道检测] 粘贴板无文本内容: " + read.error);
  // A view into read.text, so read has to stay alive and unchanged until decoding is done.
  const std::string_view trimmed = common::utf8::trim_white_space(read.text);
  if (trimmed.empty()) return NoChannel("empty");
  // For example, eyJxZCI6IkExIn0= decodes to {"qd":"A1"} and ends as invite_code "A1".
  auto decoded = common::base64::decode(trimmed);
  if (!decoded) return NoChannel("not_base64", "[渠道检测] 非 Base64 格式");
  // Tested before parsing so that bad bytes get their own reason; the JSON parser would also
  // refuse them, but as not_json.
  if (!common::utf8::validate(*decoded)) return NoChannel("not_utf8", "[渠道检测] Base64 解码后非 UTF-8");
  json doc = json::parse(*decoded, nullptr, /*allow_exceptions=*/false);
  if (doc.is_discarded()) return NoChannel("not_json", "[渠道检测] 非 JSON 格式");
  // The order matters: indexing a non-object by key throws, and indexing a missing key would
  // insert a null. A qd that is not a string, such as {"qd": 7}, is refused here too.
  if (!doc.is_object() || !doc.contains("qd") || !doc["qd"].is_string()) {
    return NoChannel("no_qd_field", "[渠道检测] JSON 中无 qd 字段");
  }
  const std::string code = doc["qd"].get<std::string>();
  Print("[渠道检测] 检测到渠道码: " + code);
  return json{{"success", true}, {"invite_code", code}};
}

Outcome BindSalesChannel(platform::Shell&, BindSalesChannelParams p) {
  return WithJsonRpc("绑定渠道失败: ",
                     [&](jsonrpc_client::JsonRpcClient& c) { return c.bind_sales_channel(p.sales_invite_code); });
}

Outcome ReportSalesEvent(platform::Shell&, std::string invite_code, std::string event_type) {
  using encrypted_http::HttpReply;
  // Two fresh identifiers: the sign-in token never travels with this request.
  const json request = {{"id", jsonrpc_client::uuid_v4()},
                        {"jsonrpc", "2.0"},
                        {"method", "quorvane.sales_event"},
                        {"params", {{"event_type", event_type}, {"invite_code", invite_code},
                                    {"token", jsonrpc_client::uuid_v4()}}}};
  std::string text;
  // dump() throws when a string is not valid UTF-8, which an argument could cause; the catch turns
  // that into an error Outcome.
  try {
    text = request.dump();
  } catch (const json::exception& e) {
    return Outcome::Error(std::string("序列化请求失败: ") + e.what());
  }
  Print("[SalesEvent] 请求: " + text);

  // The key is parsed on each call and must come to 32 bytes. Bad hex and a wrong length are told
  // apart, and both stop the report before anything is sent.
  const seal::KeyParse key = seal::parse_key(encrypted_http::deployment().backend_key);
  if (key.fault == seal::KeyParse::Fault::kHex) return Outcome::Error("解码密钥失败: " + key.reason);
  if (key.fault == seal::KeyParse::Fault::kLength) {
    return Outcome::Error("创建加密器失败: 密钥长度必须为32字节，当前为" + std::to_string(key.length) + "字节");
  }
  auto body = seal::encrypt(key.key, text, seal::Texts::kChinese);  // "加密失败: " + reason
  if (!body) return Outcome::Error(body.error());

  const std::string url = SalesEventUrl();
  Print("[SalesEvent] 发送到: " + url);

  // A client of its own with no pinned address; bounded like every other back-end call.
  const std::chrono::milliseconds bound{g_sales_event_timeout_ms.load()};
  auto client = encrypted_http::HttpClient::create(encrypted_http::ClientOptions{bound, std::nullopt});
  if (!client) return Outcome::Error("网络请求失败: " + client.error());
  encrypted_http::HttpRequest req;
  req.method = encrypted_http::Method::kPost;
  req.url = url;
  req.headers.push_back({"Content-Type", "text/plain"});
  req.body = std::move(*body);
  req.send_user_agent = false;
  req.skip_body_of_failure = true;
  const HttpReply reply = (*client)->send(req);
  // Failures are tested in the order the exchange proceeds: no response first, then the status,
  // then the body. A 502 whose body also broke off is thus reported as an HTTP error, not as a
  // read failure.
  if (reply.outcome == HttpReply::Outcome::kSendFailed || reply.outcome == HttpReply::Outcome::kHeaderTimeout) {
    return Outcome::Error("网络请求失败: " + reply.error);
  }
  if (reply.status < 200 || reply.status > 299) {
    return Outcome::Error("HTTP 错误: " + encrypted_http::status_text(reply.status));
  }
  if (reply.outcome == HttpReply::Outcome::kReadFailed) return Outcome::Error("读取响应失败: " + reply.error);

  // The body's bytes as they came, untrimmed: only ASCII can pass Base64 in any case.
  auto sealed = common::base64::decode(reply.body);
  if (!sealed) return Outcome::Error("Base64 解码响应失败: " + sealed.error());
  // Opened with the same key that sealed the request. The plaintext is used only when the fault is
  // kNone; the other three cases return.
  seal::Opened opened = seal::open_bytes(key.key, *sealed);
  switch (opened.fault) {
    case seal::Opened::Fault::kNone:
      break;
    case seal::Opened::Fault::kTooShort:
      return Outcome::Error("响应数据太短");
    case seal::Opened::Fault::kDecrypt:
      return Outcome::Error("解密响应失败: " + opened.reason);
    case seal::Opened::Fault::kUtf8:
      return Outcome::Error("响应非 UTF-8: " + opened.reason);
  }
  Print("[SalesEvent] 响应: " + opened.plaintext);

  json answer;
  // Parsed with exceptions on, unlike the clipboard text, because e.what() supplies the cause
  // shown in the error.
  try {
    answer = json::parse(opened.plaintext);
  } catch (const json::exception& e) {
    return Outcome::Error(std::string("解析响应 JSON 失败: ") + e.what());
  }
  // Looked at before result, so an answer holding both members counts as a failure.
  if (answer.is_object() && answer.contains("error")) {
    return Outcome::Error("RPC 错误: " + answer["error"].dump(-1, ' ', false, json::error_handler_t::replace));
  }
  json result = answer.is_object() && answer.contains("result") ? answer["result"] : json(nullptr);
  // The page marks its install report done on this: a result that says it failed is no success.
  bool success = true;
  // Only a boolean can lower the flag: {"success": false} gives false, while a result without that
  // member, or with a non-boolean one, leaves it true. This has to run before result is moved into
  // the answer below.
  if (result.is_object() && result.contains("success") && result["success"].is_boolean()) {
    success = result["success"].get<bool>();
  }
  return json{{"response", std::move(result)}, {"success", success}};
}

}  // namespace lib
