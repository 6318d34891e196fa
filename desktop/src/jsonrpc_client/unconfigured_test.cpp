// A build without a back-end key still runs: both process-wide clients refuse with their own
// creation texts, every time they are asked for.
#include <gtest/gtest.h>

#include "encrypted_http/deployment.h"
#include "encrypted_http/encrypted_http_client.h"
#include "jsonrpc_client/jsonrpc_client.h"

namespace {

TEST(Unconfigured, SharedClientsReportTheirCreationFailure) {
  auto d = encrypted_http::deployment();
  d.backend_key = "";
  encrypted_http::testing::override_deployment(d);
  for (int i = 0; i < 2; ++i) {
    auto rpc = jsonrpc_client::JSONRPC_CLIENT();
    ASSERT_FALSE(rpc.ok());
    EXPECT_EQ(rpc.error(),
              "Failed to create JSON-RPC client with encryption key: \"Encryption key must be 32 bytes (64 hex characters)\"");
    auto http = encrypted_http::ENCRYPTED_HTTP_CLIENT();
    ASSERT_FALSE(http.ok());
    EXPECT_EQ(http.error(), "Failed to create encrypted HTTP client: 密钥长度必须为32字节，当前为0字节");
  }
}

}  // namespace
