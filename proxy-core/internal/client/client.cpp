#include "internal/client/client.h"

#include <fcntl.h>
#include <unistd.h>

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/use_awaitable.hpp>

#include "internal/client/client_impl.h"
#include "internal/client/io_pool.h"

namespace client {

namespace asio = boost::asio;
using asio::ip::tcp;

Client::Impl::Impl(config::Config cfg, asio::io_context& ctx)
    : config(std::move(cfg)), logger(logger::New(config.log_level)), io(ctx) {
  router = routing::FromConfig(config.client.routing, logger);
  dohResolver = std::make_shared<doh::Resolver>(io.get_executor());
  if (config.client.speed_limit > 0) {
    downloadThrottle = throttle::NewDeferredThrottle(config.client.speed_limit, kBurstFactor);
    uploadThrottle = throttle::NewDeferredThrottle(config.client.speed_limit, kBurstFactor);
    logger->Info("全局限速器已启用: %d Mbps (后置消费模式)", config.client.speed_limit);
  }
}

std::shared_ptr<Client> Client::New(config::Config cfg, asio::io_context& io) {
  return std::shared_ptr<Client>(new Client(std::make_shared<Impl>(std::move(cfg), io)));
}

Client::Client(std::shared_ptr<Impl> impl) : impl_(std::move(impl)) {}

Client::~Client() {
  bool running;
  {
    std::lock_guard lock(impl_->listenerMu);
    running = !impl_->listeners.empty();
  }
  if (running) impl_->stop();
}

Error Client::Start() { return impl_->start(); }
void Client::Stop() { impl_->stop(); }
const config::Config& Client::GetConfig() const { return impl_->config; }
int Client::ListenPort() const { return impl_->listenPort.load(); }

Error Client::Impl::start() {
  logger->Info("启动 Tavro 客户端...");
  const auto& c = config.client;
  startFakeDNS();
  try {
    MakeConnectionContexts();
  } catch (const std::exception& e) {
    return errs::Wrap("启动 SOCKS5 服务器失败: ", errs::New(e.what()));
  }
  registerTransports();
  if (c.speed_limit > 0) {
    logger->Info("客户端配置 - 协议: %s, 服务器地址: %s, 加密: 启用, 限速: %d Mbps", c.protocol,
                 c.server_addr, c.speed_limit);
  } else {
    logger->Info("客户端配置 - 协议: %s, 服务器地址: %s, 加密: 启用, 限速: 无", c.protocol,
                 c.server_addr);
  }
  socks5::RouteFunc route;
  if (router) {
    // A decision that needs a lookup waits for the process's resolver and resumes on the
    // connection's own executor.
    route = [r = router](const std::string& address) { return r->Route(address); };
  }
  std::shared_ptr<fakedns::FakeDNS> provider =
      fakeDNS && fakeDNS->Running() ? fakeDNS : nullptr;
  socks5::UdpAssociate udp;
  if (c.enable_udp) {
    udp = [this, provider](std::shared_ptr<socks5::LocalConn> client, socks5::Request request) {
      return socks5::HandleUDPAssociate(
          std::move(client), std::move(request),
          [this](const socks5::Request& r) { return handleConnect(r); }, provider);
    };
  }
  handler = std::make_shared<socks5::Handler>(
      // The handler lives in this Impl and every connection holds the Impl, so `this` outlives it.
      [this](const std::shared_ptr<socks5::LocalConn>&, const socks5::Request& r) { return handleConnect(r); },
      std::move(route), std::move(udp), provider);

  const auto contexts = ConnectionContexts();
  Error listenErr;
  auto first = ListenLocal(*contexts.front(), c.socks5_port, listenErr);
  if (!first) return errs::Wrap("启动 SOCKS5 服务器失败: ", listenErr);
  std::vector<std::shared_ptr<AcceptSlot>> slots{std::make_shared<AcceptSlot>(*contexts.front(), first)};
  for (std::size_t i = 1; i < contexts.size(); ++i) {
    // Short of descriptors, fewer loops share the work.
    const int fd = ::fcntl(first->native_handle(), F_DUPFD_CLOEXEC, 0);
    if (fd < 0) break;
    auto acceptor = std::make_shared<tcp::acceptor>(*contexts[i]);
    boost::system::error_code ec;
    acceptor->assign(tcp::v4(), fd, ec);
    if (ec) {
      ::close(fd);
      break;
    }
    slots.push_back(std::make_shared<AcceptSlot>(*contexts[i], std::move(acceptor)));
  }
  auto signal = std::make_shared<std::atomic<bool>>(false);
  {
    std::lock_guard lock(listenerMu);
    listeners = slots;
    stopSignal = signal;
    stopLineLogged = false;
    listenPort = first->local_endpoint().port();
  }
  {
    std::lock_guard lock(loopsMu);
    runningLoops += static_cast<int>(slots.size());
  }
  logger->Info("SOCKS5 服务器启动在端口 %d", c.socks5_port);
  // The spawned function holds the Impl: a coroutine's own shared_from_this() runs only at its
  // first resume, after which a Client destroyed right after Start would already be gone.
  for (auto& slot : slots) {
    asio::co_spawn(slot->ctx, [self = shared_from_this(), slot, signal] { return self->acceptLoop(slot, signal); },
                   asio::detached);
  }
  return {};
}

void Client::Impl::startFakeDNS() {
  auto settings = config::ParseFakeDNSConfig(config.client.fakedns.value_or(""));
  if (!settings.enabled || fakeDNS) return;
  const std::string listen = transport::JoinHostPort(settings.listen_addr,
                                                     std::to_string(settings.listen_port));
  auto service = std::make_shared<fakedns::FakeDNS>(settings, logger);
  if (auto err = service->Start(listen)) {
    logger->Error("启动 FakeDNS 失败: %v", err);
    return;
  }
  logger->Info("FakeDNS 服务器启动: %s", listen);
  fakeDNS = std::move(service);
}

void Client::Impl::stop() {
  logger->Info("停止 Tavro 客户端...");
  if (fakeDNS) {
    fakeDNS->Stop();  // never fails
    logger->Info("FakeDNS 服务器已停止");
    fakeDNS.reset();
  }
  std::vector<std::shared_ptr<AcceptSlot>> closing;
  std::shared_ptr<std::atomic<bool>> signal;
  {
    std::lock_guard lock(listenerMu);
    closing.swap(listeners);
    signal = stopSignal;
    listenPort = 0;
  }
  if (!closing.empty()) {
    *signal = true;
    // Each acceptor is closed on its own context (which fails its pending accept); a caller
    // running on one of them closes that one itself and cannot wait for the loops.
    std::mutex mu;
    std::condition_variable closed;
    std::size_t left = closing.size();
    boost::system::error_code firstErr;
    bool onPoolThread = false;
    for (auto& slot : closing) {
      auto close = [&, slot] {
        boost::system::error_code ec;
        slot->acceptor->close(ec);
        slot->pause.cancel();
        std::lock_guard lock(mu);
        if (ec && !firstErr) firstErr = ec;
        if (--left == 0) closed.notify_all();
      };
      if (slot->ctx.get_executor().running_in_this_thread()) {
        onPoolThread = true;
        close();
      } else {
        asio::post(slot->ctx, close);
      }
    }
    {
      std::unique_lock lock(mu);
      closed.wait(lock, [&] { return left == 0; });
    }
    if (firstErr) {
      logger->Error("关闭 SOCKS5 监听器失败: %v", firstErr.message());
    } else {
      logger->Info("SOCKS5 服务器已停止");
    }
    if (!onPoolThread) {
      std::unique_lock lock(loopsMu);
      loopsDone.wait(lock, [this] { return runningLoops == 0; });
    }
  }
}

namespace {

// Accept failures that pass: the descriptor table is full, or a client gave up while queued.
bool transientAcceptError(const boost::system::error_code& ec) {
  return ec == asio::error::no_descriptors || ec == asio::error::connection_aborted ||
         ec == boost::system::error_code(ENFILE, boost::system::system_category());
}

}  // namespace

asio::awaitable<void> Client::Impl::acceptLoop(std::shared_ptr<AcceptSlot> slot,
                                              std::shared_ptr<std::atomic<bool>> stop) {
  auto self = shared_from_this();
  struct Ended {
    Impl& impl;
    ~Ended() {
      std::lock_guard lock(impl.loopsMu);
      --impl.runningLoops;
      impl.loopsDone.notify_all();
    }
  } ended{*this};
  auto token = asio::as_tuple(asio::use_awaitable);
  auto backoff = kAcceptBackoffMin;
  for (;;) {
    if (*stop) {
      // The line tells of a stop seen before accepting; a stop that closed the pending accept
      // ends the loop quietly.
      if (!stopLineLogged.exchange(true)) logger->Info("SOCKS5 接受连接循环已停止");
      co_return;
    }
    // The socket is made on this loop's own context, where the connection then runs.
    auto [ec, conn] = co_await slot->acceptor->async_accept(token);
    if (*stop) {
      if (!ec) conn.close();
      co_return;
    }
    if (ec && transientAcceptError(ec)) {
      // Neither spin nor flood the log while it lasts; Stop closes the acceptor and cancels
      // the pause.
      logger->Debug("接受连接失败: %v", ec.message());
      slot->pause.expires_after(backoff);
      co_await slot->pause.async_wait(token);
      backoff = std::min(backoff * 2, kAcceptBackoffMax);
      continue;
    }
    if (ec) {
      logger->Debug("接受连接失败: %v", ec.message());
      co_return;
    }
    backoff = kAcceptBackoffMin;
    boost::system::error_code optErr;
    conn.set_option(tcp::no_delay(true), optErr);
    asio::co_spawn(slot->ctx, serveConnection(std::move(conn)),
                   [self](std::exception_ptr e) {
                     if (!e) return;
                     try {
                       std::rethrow_exception(e);
                     } catch (const std::exception& ex) {
                       self->logger->Error("处理连接失败: %v", ex.what());
                     }
                   });
  }
}

}  // namespace client
