// A build without a usable back-end key: every account and endpoint command answers with the
// creation text of the client it needs, and none crashes or reaches the build's public defaults.
#include <gtest/gtest.h>

#include "command_suite.h"

namespace {

using testing_support::Err;

TEST(UnconfiguredCommands, AnswerTheClientsCreationTexts) {
  auto d = encrypted_http::deployment();
  d.backend_key = "";
  d.backend_base_url = "https://127.0.0.1:9";
  d.doh_host = "127.0.0.1:9";
  encrypted_http::testing::override_deployment(d);

  const std::string rpc =
      "Failed to create JSON-RPC client with encryption key: \"Encryption key must be 32 bytes (64 hex characters)\"";
  const std::string http = "Failed to create encrypted HTTP client: 密钥长度必须为32字节，当前为0字节";
  struct Row {
    const char* command;
    const char* args;
    std::string error;
  };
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
  };
  testing_support::CommandRunner runner;
  ::testing::internal::CaptureStdout();
  for (int pass = 0; pass < 2; ++pass) {
    for (const Row& r : rows) {
      SCOPED_TRACE(r.command);
      EXPECT_EQ(runner.Invoke(r.command, r.args), Err(r.error));
    }
  }
  ::testing::internal::GetCapturedStdout();
}

}  // namespace
