/*
 * Runs discovery end to end against child processes on loopback: a resolver hands out the endpoint
 * list and a fake back end answers the health checks. Each test starts the peers through the
 * fixture, captures standard output around the run, then compares the printed text, the returned
 * JSON and the state of both process-wide clients. Those clients outlive a test, so what one test
 * switches is still in place for the next one in the same process.
 */
#include <gtest/gtest.h>

#include "common/base64.h"
#include "encrypted_http/deployment.h"
#include "encrypted_http/encrypted_http_client.h"
#include "encrypted_http/testing/peers.h"
#include "jsonrpc_client/domain_discovery.h"
#include "jsonrpc_client/jsonrpc_client.h"

namespace {

using encrypted_http::testing::DohResponder;
using encrypted_http::testing::FakeBackend;
using encrypted_http::testing::shared_certdir;
using encrypted_http::testing::shared_key_text;
using nlohmann::json;

const std::string kEquals(40, '=');
const std::string kDashes(40, '-');

// The opening block is printed before the lookup, so it is expected even from a run that fails.
std::string banner(const std::string& domain) {
  return "\n" + kEquals + "\n[启动] 开始获取域名配置并测速: " + domain + "\n" + kEquals + "\n\n";
}

// A back end on several loopback addresses and a resolver whose TXT record lists them.
class DiscoveryRun : public ::testing::Test {
 protected:
  // The order matters: the back end's port is known only once it runs, the list is built from that
  // port, and the resolver needs the finished list to serve it.
  void start(const json& health, const std::function<json(const std::string& base)>& list) {
    backend_.emplace(shared_certdir(), json{{"key", shared_key_text()}, {"health", health}},
                     std::vector<std::string>{"127.0.0.2", "127.0.0.3", "127.0.0.4"});
    base_ = "https://backend.test:" + std::to_string(backend_->port());
    items_ = list(base_);
    // A TXT value is the base64 of the JSON list inside a pair of double quotes. empty.test
    // carries an encoded [], so its record exists but lists nothing.
    doh_.emplace(shared_certdir(), json{{"list.test", {{"TXT", {"\"" + common::base64::encode(items_.dump()) + "\""}}}},
                                        {"empty.test", {{"TXT", {"\"" + common::base64::encode("[]") + "\""}}}}});
    // Only the resolver's address is changed in this copy. The key and the CA file were put into
    // the deployment by shared_certdir() above, so reading it earlier would lose them.
    auto d = encrypted_http::deployment();
    d.doh_host = "127.0.0.1:" + std::to_string(doh_->port());
    encrypted_http::testing::override_deployment(d);
  }

  // The report expected for a run over items_ that produced `out`.
  std::string report(const json& out) const {
    std::string s = banner("list.test");
    s += "[DoH] 获取到 " + std::to_string(items_.size()) + " 个域名配置\n";
    for (const auto& it : items_) {
      s += "  - address: " + it["a"].get<std::string>() + ", ips: " + it["i"].get<std::string>() + "\n";
    }
    const bool found = out.contains("fastest");
    std::string fa, fi;
    if (found) {
      fa = out["fastest"]["address"];
      fi = out["fastest"]["ip"];
      s += "[测速] 最快节点: " + fa + " (IP: " + fi + ")\n";
      s += "[初始化] 已设置最快节点: " + fa + " (IP: " + fi + ")\n";
    } else {
      s += "[测速] 未找到可用节点\n";
    }
    // This counts probed IPs, while the [DoH] line counts list entries: the first test has 4
    // entries but 5 results.
    s += "\n[测速结果] 共测试 " + std::to_string(out["results"].size()) + " 个节点:\n" + kDashes + "\n";
    for (const auto& r : out["results"]) {
      std::string head = r["address"].get<std::string>() + " (IP: " + r["ip"].get<std::string>() + ") - ";
      if (r["success"]) {
        // Durations differ from run to run, so the expected text takes them from the returned
        // JSON.
        s += "  ✓ " + head + std::to_string(r["duration_ms"].get<int64_t>()) + "ms\n";
      } else {
        s += "  ✗ " + head + "失败: " + r["error"].get<std::string>() + "\n";
      }
    }
    s += kDashes + "\n";
    if (found) {
      s += "\n[选择] 最快节点:\n  地址: " + fa + "\n  IP: " + fi + "\n";
      s += "\n[更新] 已将所有 API 请求切换到最快节点\n" + kEquals + "\n\n";
    } else {
      s += "\n[警告] 未找到可用节点，将使用默认服务器\n" + kEquals + "\n\n";
    }
    return s;
  }

  // Optional because start() creates the peers with each test's own configuration; gtest builds a
  // new fixture, and so new peers, for each test.
  std::optional<FakeBackend> backend_;
  std::optional<DohResponder> doh_;
  std::string base_;
  json items_;
};

TEST_F(DiscoveryRun, PicksTheFastestHealthyEndpointAndSwitchesBothClients) {
  start({{"127.0.0.2", {{"header_delay", 1.0}, {"body", R"({"message":"ok"})"}}}, {"127.0.0.4", {{"status", 503}}}},
        [](const std::string& base) {
          // The entries cover the parsing of the list: two IPs in one entry, blanks and empty
          // parts that must be dropped, an http address made by cutting the five letters of
          // "https", and an IPv6 address without brackets.
          return json::array({{{"i", "127.0.0.2, 127.0.0.3"}, {"a", base + "/"}},
                              {{"i", " 127.0.0.4 ,,"}, {"a", base}},
                              {{"i", "127.0.0.3"}, {"a", "http" + base.substr(5)}},
                              {{"i", "::1"}, {"a", base}}});
        });
  ::testing::internal::CaptureStdout();
  auto out = jsonrpc_client::fetch_domain_items_and_speedtest("list.test");
  std::string printed = ::testing::internal::GetCapturedStdout();
  ASSERT_TRUE(out.ok()) << out.error();
  EXPECT_EQ(printed, report(*out));

  const json& results = (*out)["results"];
  ASSERT_EQ(results.size(), 5u);
  const std::pair<std::string, std::string> expected[] = {
      {"127.0.0.2", ""}, {"127.0.0.3", ""}, {"127.0.0.4", "HTTP状态码: 503 Service Unavailable"},
      {"127.0.0.3", "请求失败: 仅支持 https 地址"}, {"::1", "解析地址失败: invalid socket address syntax"}};
  for (size_t k = 0; k < results.size(); ++k) {
    EXPECT_EQ(results[k]["ip"], expected[k].first) << k;
    EXPECT_EQ(results[k]["success"], expected[k].second.empty()) << k;
    EXPECT_EQ(results[k].value("error", ""), expected[k].second) << k;
  }
  // Entries turned down for their scheme or address syntax carry a duration of exactly 0.
  EXPECT_EQ(results[3]["duration_ms"], 0);
  EXPECT_EQ(results[4]["duration_ms"], 0);
  EXPECT_EQ((*out)["fastest"], json({{"address", base_ + "/"}, {"ip", "127.0.0.3"}}));

  auto http = encrypted_http::ENCRYPTED_HTTP_CLIENT();
  ASSERT_TRUE(http.ok());
  EXPECT_EQ((*http)->get_current_address(), std::optional<std::string>(base_ + "/"));
  EXPECT_EQ((*http)->get_current_ip(), std::optional<std::string>("127.0.0.3"));
  auto rpc = jsonrpc_client::JSONRPC_CLIENT();
  ASSERT_TRUE(rpc.ok());
  auto client = (*rpc)->lock();
  // The address is kept as listed, with its trailing slash.
  EXPECT_EQ(client->base_url(), base_ + "/");
  EXPECT_EQ(client->server_ip(), std::optional<std::string>("127.0.0.3"));
}

TEST_F(DiscoveryRun, WithoutAHealthyEndpointNeitherClientChanges) {
  // The health rule for "*" serves both listed hosts: they answer, but with a message other than
  // "ok", which must count as unhealthy.
  start({{"*", {{"body", R"({"message":"maintenance"})"}}}}, [](const std::string& base) {
    return json::array({{{"i", "127.0.0.2,127.0.0.4"}, {"a", base}}});
  });
  auto http = encrypted_http::ENCRYPTED_HTTP_CLIENT();
  auto rpc = jsonrpc_client::JSONRPC_CLIENT();
  ASSERT_TRUE(http.ok() && rpc.ok());
  // An earlier test may already have switched the clients, so the state before the run is recorded
  // instead of assuming the deployment's values.
  const auto address = (*http)->get_current_address();
  const auto ip = (*http)->get_current_ip();
  // Each temporary lock ends with its statement, so the next lock() finds the client free.
  const auto base = (*rpc)->lock()->base_url();
  const auto server_ip = (*rpc)->lock()->server_ip();
  ::testing::internal::CaptureStdout();
  auto out = jsonrpc_client::fetch_domain_items_and_speedtest("list.test");
  std::string printed = ::testing::internal::GetCapturedStdout();
  ASSERT_TRUE(out.ok()) << out.error();
  EXPECT_FALSE(out->contains("fastest"));
  EXPECT_EQ(printed, report(*out));
  for (const auto& r : (*out)["results"]) EXPECT_EQ(r["error"], "健康检查失败: message=maintenance");

  EXPECT_EQ((*http)->get_current_address(), address);
  EXPECT_EQ((*http)->get_current_ip(), ip);
  auto client = (*rpc)->lock();
  EXPECT_EQ(client->base_url(), base);
  EXPECT_EQ(client->server_ip(), server_ip);
}

// A list without entries is an error, not a successful run with zero results, and nothing is
// printed after the opening block.
TEST_F(DiscoveryRun, AnEmptyListEndsTheRunAfterTheBanner) {
  start(json::object(), [](const std::string&) { return json::array(); });
  ::testing::internal::CaptureStdout();
  auto out = jsonrpc_client::fetch_domain_items_and_speedtest("empty.test");
  std::string printed = ::testing::internal::GetCapturedStdout();
  ASSERT_FALSE(out.ok());
  EXPECT_EQ(out.error(), "未找到域名配置");
  EXPECT_EQ(printed, banner("empty.test"));
}

}  // namespace
