#include "cmd/http_server.h"

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/redirect_error.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/strand.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/beast/core.hpp>
#include <boost/beast/http.hpp>

#include "internal/client/listen.h"

namespace cmd {

namespace asio = boost::asio;
namespace beast = boost::beast;
namespace http = beast::http;
using asio::ip::tcp;
using Clock = std::chrono::steady_clock;

namespace {

constexpr std::uint32_t kHeaderLimit = 1 << 20;
constexpr std::uint64_t kBodyLimit = 16 << 20;

Request toRequest(const http::request<http::string_body>& r) {
  Request out;
  out.method = std::string(r.method_string());
  std::string_view target = r.target();
  out.path = std::string(target.substr(0, target.find('?')));
  out.host = std::string(r[http::field::host]);
  out.hasOrigin = r.find(http::field::origin) != r.end();
  if (auto it = r.find("Sec-Fetch-Site"); it != r.end()) out.secFetchSite = std::string(it->value());
  out.body = r.body();
  return out;
}

// The handler's reply, or nothing yet; the session waits on the timer, which the handler's
// completion cancels. Both run on the session's strand.
struct PendingReply {
  explicit PendingReply(const asio::any_io_executor& ex) : deadline(ex) {}
  std::optional<Reply> reply;
  bool failed = false;
  asio::steady_timer deadline;
};

}  // namespace

struct HttpServer::State : std::enable_shared_from_this<HttpServer::State> {
  State(asio::io_context& ctx, Api& a, ServerTimeouts t) : io(ctx), api(a), timeouts(t) {}

  asio::awaitable<void> acceptLoop();
  asio::awaitable<void> session(tcp::socket sock);

  asio::io_context& io;
  Api& api;
  const ServerTimeouts timeouts;
  std::shared_ptr<tcp::acceptor> acceptor;
};

HttpServer::HttpServer(asio::io_context& io, Api& api, ServerTimeouts timeouts)
    : state_(std::make_shared<State>(io, api, timeouts)) {}

HttpServer::~HttpServer() = default;

errs::Error HttpServer::Listen(std::int64_t port) {
  errs::Error err;
  state_->acceptor = client::ListenLocal(state_->io, port, err);
  // With port 0 the system chose: requests name that port, not 0.
  if (state_->acceptor) state_->api.SetListenPort(state_->acceptor->local_endpoint().port());
  return err;
}

void HttpServer::Serve() {
  // The spawned function holds the state until the loop ends (see the client's accept loop).
  asio::co_spawn(state_->io, [state = state_] { return state->acceptLoop(); }, asio::detached);
}

asio::awaitable<void> HttpServer::State::acceptLoop() {
  auto self = shared_from_this();
  std::chrono::milliseconds backoff{0};
  for (;;) {
    // Named, not a temporary of the co_await expression: g++ 12 may destroy such temporaries twice.
    auto strand = asio::make_strand(io);
    auto [ec, sock] = co_await acceptor->async_accept(strand, asio::as_tuple(asio::use_awaitable));
    if (ec) {
      if (ec == asio::error::operation_aborted) co_return;
      // Out of descriptors and the like: wait a little and go on rather than stop serving.
      backoff = std::min(std::max(backoff * 2, std::chrono::milliseconds(5)), std::chrono::milliseconds(1000));
      asio::steady_timer t(io, backoff);
      co_await t.async_wait(asio::as_tuple(asio::use_awaitable));
      continue;
    }
    backoff = std::chrono::milliseconds(0);
    auto ex = sock.get_executor();
    asio::co_spawn(ex, session(std::move(sock)), asio::detached);
  }
}

asio::awaitable<void> HttpServer::State::session(tcp::socket sock) {
  auto self = shared_from_this();
  beast::tcp_stream stream(std::move(sock));
  beast::flat_buffer buffer;
  const auto ex = stream.get_executor();
  for (;;) {
    http::request_parser<http::string_body> parser;
    parser.header_limit(kHeaderLimit);
    parser.body_limit(kBodyLimit);
    const auto readDeadline = Clock::now() + timeouts.read;
    stream.expires_at(readDeadline);
    auto [hec, hn] = co_await http::async_read_header(stream, buffer, parser, asio::as_tuple(asio::use_awaitable));
    if (hec) {
      if (hec != http::error::end_of_stream && hec != beast::error::timeout &&
          hec != asio::error::connection_reset && hec != asio::error::eof) {
        // A request the parser refuses: answer it plainly, then close.
        http::response<http::string_body> bad{http::status::bad_request, 11};
        bad.set(http::field::content_type, "text/plain; charset=utf-8");
        bad.set(http::field::connection, "close");
        bad.body() = "400 Bad Request";
        bad.prepare_payload();
        stream.expires_after(timeouts.write);
        co_await http::async_write(stream, bad, asio::as_tuple(asio::use_awaitable));
      }
      break;
    }
    const auto writeDeadline = Clock::now() + timeouts.write;
    stream.expires_at(readDeadline);
    auto [bec, bn] = co_await http::async_read(stream, buffer, parser, asio::as_tuple(asio::use_awaitable));
    if (bec) break;
    stream.expires_never();
    http::request<http::string_body> req = parser.release();
    const bool keepAlive = req.keep_alive();
    const unsigned version = req.version();

    auto pending = std::make_shared<PendingReply>(ex);
    pending->deadline.expires_at(writeDeadline);
    // The handler runs to its end even when its reply comes too late to be sent.
    asio::co_spawn(ex, api.Handle(toRequest(req)), [pending](std::exception_ptr e, Reply r) {
      if (e) {
        pending->failed = true;
      } else {
        pending->reply = std::move(r);
      }
      pending->deadline.cancel();
    });
    if (!pending->reply && !pending->failed) {
      co_await pending->deadline.async_wait(asio::as_tuple(asio::use_awaitable));
    }
    if (!pending->reply || Clock::now() >= writeDeadline) break;

    const Reply& r = *pending->reply;
    stream.expires_at(writeDeadline);
    boost::system::error_code wec;
    if (req.method() == http::verb::head) {
      // A reply to HEAD carries the length of the body it would have, but no body.
      http::response<http::empty_body> res{static_cast<http::status>(r.status), version};
      res.set(http::field::content_type, r.contentType);
      res.content_length(r.body.size());
      res.keep_alive(keepAlive);
      std::tie(wec, std::ignore) = co_await http::async_write(stream, res, asio::as_tuple(asio::use_awaitable));
    } else {
      http::response<http::string_body> res{static_cast<http::status>(r.status), version};
      res.set(http::field::content_type, r.contentType);
      res.body() = r.body;
      res.keep_alive(keepAlive);
      res.prepare_payload();
      std::tie(wec, std::ignore) = co_await http::async_write(stream, res, asio::as_tuple(asio::use_awaitable));
    }
    if (wec || !keepAlive) break;
  }
  beast::error_code ec;
  stream.socket().shutdown(tcp::socket::shutdown_send, ec);
  stream.socket().close(ec);
}

}  // namespace cmd
