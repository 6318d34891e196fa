/*
 * Runs discovery for one domain and reports its progress on standard output. The lookup, the
 * probes and the switch of the HTTP client happen inside the encrypted_http call; this code then
 * moves the JSON-RPC client to the same winner. A failed lookup returns its error before either
 * client is touched here, and a run without a winner still returns its results.
 */
#include "jsonrpc_client/domain_discovery.h"

#include <cstdio>
#include <string>

#include "encrypted_http/discovery.h"
#include "jsonrpc_client/jsonrpc_client.h"

namespace jsonrpc_client {
namespace {

void print(const std::string& text) {
  std::fwrite(text.data(), 1, text.size(), stdout);
  std::fflush(stdout);
}

}  // namespace

common::Result<nlohmann::json> fetch_domain_items_and_speedtest(std::string_view domain) {
  const std::string equals(40, '=');
  print("\n" + equals + "\n[启动] 开始获取域名配置并测速: " + std::string(domain) + "\n" + equals + "\n\n");

  auto http = encrypted_http::ENCRYPTED_HTTP_CLIENT();
  if (!http) return common::Err{http.error()};
  auto run = encrypted_http::fetch_domain_items_and_speedtest(**http, domain);
  if (!run) return common::Err{run.error()};

  if (!run->fastest) {
    print("\n[警告] 未找到可用节点，将使用默认服务器\n" + equals + "\n\n");
    return encrypted_http::to_json(*run);
  }
  const auto& best = *run->fastest;
  print("\n[选择] 最快节点:\n  地址: " + best.address + "\n  IP: " + best.ip + "\n");
  auto rpc = JSONRPC_CLIENT();
  if (!rpc) return common::Err{rpc.error()};
  {
    // The lock covers the switch alone: taken after the probes, it does not hold up back-end calls
    // while they run.
    auto client = (*rpc)->lock();
    client->update_server(best.address, best.ip);
    print("\n[更新] 已将所有 API 请求切换到最快节点\n" + equals + "\n\n");
  }
  return encrypted_http::to_json(*run);
}

}  // namespace jsonrpc_client
