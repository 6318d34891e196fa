// A build without a usable back-end key: every back-end command answers with the creation text of
// the client it needs, and none crashes or reaches the build's public defaults.
#include <gtest/gtest.h>

#include "command_suite.h"

namespace {

using testing_support::Err;
using testing_support::Ok;

// Overrides the deployment with an empty key and loopback addresses, then sends commands through
// one runner and compares whole answers. Most commands fail with an error envelope, a few carry
// the error inside a successful one, and the sales event has key errors of its own. The same
// deployment copy is changed and installed again for each key in the last part, so its loopback
// addresses stay in force to the end.
TEST(UnconfiguredCommands, AnswerTheClientsCreationTexts) {
  auto d = encrypted_http::deployment();
  d.backend_key = "";
  d.backend_base_url = "https://127.0.0.1:9";
  d.doh_host = "127.0.0.1:9";
  encrypted_http::testing::override_deployment(d);

  // The two clients word the same fault differently: the JSON-RPC one states the required length,
  // the HTTP one also counts the decoded bytes, 0 for an empty key. A row's text therefore shows
  // which client its command needs.
  const std::string rpc =
      "Failed to create JSON-RPC client with encryption key: \"Encryption key must be 32 bytes (64 hex characters)\"";
  const std::string http = "Failed to create encrypted HTTP client: 密钥长度必须为32字节，当前为0字节";
  struct Row {
    const char* command;
    const char* args;
    std::string error;
  };
  // Many commands put their own prefix before the client's text, while set_jwt_token and the
  // endpoint commands pass it on bare. set_jwt_token answers alike with and without a token.
  const Row rows[] = {
      {"set_jwt_token", R"({"token":"t"})", rpc},
      {"set_jwt_token", "{}", rpc},
      {"get_user_info", R"({"jwtToken":"t"})", "获取用户信息失败: " + rpc},
      {"register_device", R"({"params":{"os":"linux","device_id":"d"}})", "注册设备失败: " + rpc},
      {"login", R"({"params":["e","p","c","a"]})", "登录失败: " + rpc},
      {"register", R"({"params":["e","p","v",null,null]})", "注册失败: " + rpc},
      {"guest_register", R"({"params":["d",null]})", "游客注册失败: " + rpc},
      {"bind_email", R"({"params":["e","p","v"]})", "绑定邮箱失败: " + rpc},
      {"get_verification_code", "{}", "获取验证码失败: " + rpc},
      {"send_email_verification", R"({"params":["e","c","a"]})", "发送邮箱验证码失败: " + rpc},
      {"get_current_server", "{}", http},
      {"set_server", R"({"params":["https://127.0.0.1:9","127.0.0.1"]})", http},
      {"fetch_domain_items_and_speedtest", R"({"domain":"list.test"})", http},
      {"get_node_information", R"({"jwtToken":"t"})", "获取节点信息失败: " + rpc},
      {"get_all_nodes_information", "{}", "获取所有节点信息失败: " + rpc},
      {"get_app_config", "{}", "获取应用配置失败: " + rpc},
      {"check_version", R"({"params":["linux","1",null]})", "检查版本更新失败: " + rpc},
      {"get_packages", "{}", "获取套餐列表失败: " + rpc},
      {"get_enabled_payment_platforms", "{}", "获取支付平台失败: " + rpc},
      {"validate_coupon", R"({"params":["c",30.0]})", "验证优惠券失败: " + rpc},
      {"create_payment_order", R"({"params":["o",1.5,"{}",null]})", "创建支付订单失败: " + rpc},
      {"create_payment_checkout", R"({"params":["p",null]})", "创建支付Checkout失败: " + rpc},
      {"get_payment_order_status", R"({"paymentOrderId":"p"})", "获取支付订单状态失败: " + rpc},
      {"get_user_payment_orders", R"({"params":{}})", "获取订单列表失败: " + rpc},
      {"get_my_invitations", R"({"params":{}})", "获取邀请记录失败: " + rpc},
      {"get_my_feedbacks", R"({"params":{}})", "获取反馈列表失败: " + rpc},
      {"submit_feedback", R"({"params":["linux","c"]})", "提交反馈失败: " + rpc},
      {"bind_sales_channel", R"({"params":["S"]})", "绑定渠道失败: " + rpc},
  };
  testing_support::CommandRunner runner;
  ::testing::internal::CaptureStdout();
  // The second pass shows that a failed creation leaves nothing behind that changes the next
  // answer.
  for (int pass = 0; pass < 2; ++pass) {
    for (const Row& r : rows) {
      SCOPED_TRACE(r.command);
      EXPECT_EQ(runner.Invoke(r.command, r.args), Err(r.error));
    }
  }
  ::testing::internal::GetCapturedStdout();

  // Commands that answer inside their result.
  const nlohmann::json no_client = {{"body", ""}, {"error", http}, {"raw_body", ""}, {"status_code", 0}};
  ::testing::internal::CaptureStderr();
  // The answer holds the bare client text; the prefixed form goes to stderr, and the comparison
  // below allows that one line and nothing else.
  EXPECT_EQ(runner.Invoke("track_event", R"({"params":{"device_id":"d","event":"e"}})"),
            Ok({{"success", false}, {"error", rpc}}));
  EXPECT_EQ(::testing::internal::GetCapturedStderr(), "追踪事件失败: " + rpc + "\n");
  // A full URL and a bare path get the same answer, so the client's failure is reported ahead of
  // any complaint about a missing endpoint.
  EXPECT_EQ(runner.Invoke("encrypted_http_get", R"({"params":["https://127.0.0.1:9/x",null,null]})"), Ok(no_client));
  EXPECT_EQ(runner.Invoke("encrypted_http_post", R"({"params":["/x",null,null,""]})"), Ok(no_client));

  // The sales event decodes the key text itself, on every call.
  const std::pair<std::string, std::string> keys[] = {
      {"", "创建加密器失败: 密钥长度必须为32字节，当前为0字节"},
      {std::string(62, 'a'), "创建加密器失败: 密钥长度必须为32字节，当前为31字节"},
      {"0g" + std::string(62, '0'), "解码密钥失败: Invalid character 'g' at position 1"},
      {std::string(63, '0'), "解码密钥失败: Odd number of digits"},
  };
  // Two hex digits make a byte, so 62 digits decode to 31 bytes and reach the length check. "0g"
  // plus 62 zeros has an even 64 characters and fails at index 1, and 63 digits fail for being
  // odd.
  for (const auto& [key, error] : keys) {
    SCOPED_TRACE(key);
    d.backend_key = key;
    encrypted_http::testing::override_deployment(d);
    ::testing::internal::CaptureStdout();
    EXPECT_EQ(runner.Invoke("report_sales_event", R"({"inviteCode":"C","eventType":"install"})"), Err(error));
    const std::string out = ::testing::internal::GetCapturedStdout();
    // The request is logged before the key is decoded, so this line appears even though each of
    // these keys fails.
    EXPECT_TRUE(out.starts_with("[SalesEvent] 请求: {\"id\":\"")) << out;
    // The log text of the sending step must be absent, which shows that the command stopped before
    // it.
    EXPECT_EQ(out.find("发送到"), std::string::npos) << out;
    // Searching for an empty string matches at position 0, so the check that the key is not
    // printed makes sense only for a non-empty key.
    if (!key.empty()) {
      EXPECT_EQ(out.find(key), std::string::npos) << out;
    }
  }
}

}  // namespace
