/*
 * Opens the transport connection to the tunnel server. The configured address first becomes a list
 * of addresses to dial, through the resolver when it holds a host name; the list is then tried in
 * order, each entry up to kAttemptsPerAddress times with growing pauses in between. The first
 * successful dial ends the search, otherwise the last dial error is returned.
 */
#include "internal/client/connect_server.h"

#include <arpa/inet.h>

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>

namespace client {

namespace asio = boost::asio;

namespace {

bool isIPLiteral(const std::string& host) {
  unsigned char buf[16];
  return inet_pton(AF_INET, host.c_str(), buf) == 1 || inet_pton(AF_INET6, host.c_str(), buf) == 1;
}

bool isWebSocketURL(const std::string& addr) {
  return addr.starts_with("ws://") || addr.starts_with("wss://");
}

asio::awaitable<void> sleepFor(std::chrono::milliseconds d) {
  asio::steady_timer t(co_await asio::this_coro::executor, d);
  co_await t.async_wait(asio::as_tuple(asio::use_awaitable));
}

// "[a b c]": a list the way the log lines print one.
std::string listText(const std::vector<std::string>& items) {
  std::string out = "[";
  for (std::size_t i = 0; i < items.size(); ++i) out += (i ? " " : "") + items[i];
  return out + "]";
}

}  // namespace

// The coroutine keeps only a reference, so d must outlive it. The logger must be set, while the
// factory, resolver and pause function may be empty.
asio::awaitable<transport::DialResult> connectToServer(const ServerDialer& d) {
  const auto& log = *d.logger;
  auto transport = d.factory ? d.factory->Get(d.protocol) : nullptr;
  if (!transport) co_return transport::DialResult{nullptr, errs::New("不支持的传输协议: " + d.protocol)};

  std::vector<std::string> addrs{d.serverAddr};
  std::string host, port;
  // host stays empty on this path, so the dial context below names no server.
  if (d.protocol == "ws" && isWebSocketURL(d.serverAddr)) {
    // A ws:// or wss:// address is the one address: the WebSocket transport reads it itself.
  } else if (auto err = transport::SplitHostPort(d.serverAddr, host, port)) {
    co_return transport::DialResult{nullptr, err};
  } else if (!d.wsIp.empty() && d.protocol == "ws") {
    log.Debug("已配置 ws_ip，跳过 DoH 解析");  // the WebSocket transport dials ws_ip itself
  } else if (!isIPLiteral(host) && d.resolve) {
    log.Debug("使用Cloudflare DoH解析域名: %s", host);
    auto r = co_await d.resolve(d.serverAddr);
    if (r.err || r.addrs.empty()) {
      // addrs still holds the configured address, which is then dialled as it stands.
      log.Error("DoH解析失败，尝试使用原始地址: %v", r.err ? r.err.Text() : std::string("no addresses"));
    } else {
      log.Debug("DoH解析成功: %s -> %v (共%d个IP)", d.serverAddr, listText(r.addrs), r.addrs.size());
      addrs = std::move(r.addrs);
    }
  }

  errs::Error last;
  for (std::size_t k = 0; k < addrs.size(); ++k) {
    const std::string& addr = addrs[k];
    log.Debug("尝试连接到服务器 [%d/%d]: %s", k + 1, addrs.size(), addr);
    auto pause = kFirstPause;
    for (int attempt = 1; attempt <= kAttemptsPerAddress; ++attempt) {
      // A resolved address still names the server: TLS checks the certificate against it.
      transport::Context ctx{transport::Clock::now() + kDialTimeout,
                             isIPLiteral(host) ? std::string_view() : std::string_view(host)};
      // The deadline is computed anew for each attempt, so earlier dials and pauses do not shorten
      // it.
      auto r = co_await transport->Dial(ctx, addr);
      if (!r.err) {
        log.Debug("成功连接到服务器: %s", addr);
        co_return r;
      }
      last = r.err;
      // No pause follows the final attempt; the next address, if there is one, is dialled at once.
      if (attempt == kAttemptsPerAddress) {
        log.Debug("连接失败: %s - %v", addr, last);
        break;
      }
      log.Warn("连接失败 %s，重试 %d/%d: %v", addr, attempt, kAttemptsPerAddress - 1, last);
      if (d.pause) {
        co_await d.pause(pause);
      } else {
        co_await sleepFor(pause);
      }
      // Each pause is half as long again as the one before: 200 ms would be followed by 300 ms,
      // then 450 ms.
      pause = pause * 3 / 2;
    }
  }
  // A lone address returns its dial error unchanged; with several, the last error is wrapped in a
  // text giving their number.
  if (addrs.size() == 1) co_return transport::DialResult{nullptr, last};
  co_return transport::DialResult{
      nullptr, errs::Wrap("连接到所有地址都失败了 (尝试了" + std::to_string(addrs.size()) + "个): ", last)};
}

}  // namespace client
