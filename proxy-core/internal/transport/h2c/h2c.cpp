#include "internal/transport/h2c/h2c.h"

#include <charconv>

#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/write.hpp>

#include "internal/transport/deadline.h"
#include "internal/transport/request_text.h"
#include "internal/transport/tcp/socket.h"

namespace h2c {

namespace asio = boost::asio;
using Tcp = asio::ip::tcp;

namespace {

constexpr std::size_t kReadChunk = 4096;         // the response head is read this much at a time
constexpr std::size_t kMaxHead = 64 * 1024;      // and may be no longer than this

// The Host text: the address itself without a colon, else its host (an IPv6 host in brackets),
// empty when the address does not split.
std::string hostOf(const std::string& address) {
  if (address.find(':') == std::string::npos) return address;
  std::string host, port;
  if (transport::SplitHostPort(address, host, port)) return "";
  return host.find(':') == std::string::npos ? host : "[" + host + "]";
}

struct Status {
  int code = 0;
  std::string text;  // "101 Switching Protocols"
  errs::Error err;
};

// The status line of a response head "HTTP/1.x NNN reason\r\n...".
Status parseStatus(std::string_view head) {
  const auto eol = head.find("\r\n");
  const std::string_view line = head.substr(0, eol);
  auto malformed = [&] { return Status{0, "", errs::New("malformed HTTP response " + transport::Quote(line))}; };
  if (!line.starts_with("HTTP/1.") || line.size() < 12 || line[8] != ' ') return malformed();
  const std::string_view text = line.substr(9);
  int code = 0;
  const auto [end, ec] = std::from_chars(text.data(), text.data() + 3, code);
  if (ec != std::errc() || end != text.data() + 3 || (text.size() > 3 && text[3] != ' ')) return malformed();
  return Status{code, std::string(text), {}};
}

}  // namespace

asio::awaitable<transport::DialResult> H2CTransport::Dial(const transport::Context& ctx, std::string address) {
  auto failWith = [](std::string_view prefix, const errs::Error& err) {
    return transport::DialResult{nullptr, errs::Wrap(prefix, err)};
  };
  // The request line and Host are written as they are: what would split or end a line there is
  // refused before anything is sent.
  const std::string host = hostOf(address);
  if (transport::HasControl(path_, true)) {
    co_return transport::DialResult{nullptr, errs::New("invalid request path " + transport::Quote(path_))};
  }
  if (transport::HasControl(host, true)) {
    co_return transport::DialResult{nullptr, errs::New("invalid host " + transport::Quote(host))};
  }

  const auto ex = co_await asio::this_coro::executor;
  Tcp::socket sock(ex);
  if (auto err = co_await tcp::DialSocket(sock, ctx, address)) co_return failWith("failed to dial TCP: ", err);
  auto closeSock = [&] {
    boost::system::error_code ignored;
    sock.close(ignored);
  };
  transport::Deadline dl(ex);
  dl.Set(ctx.deadline);

  const std::string request = "GET " + path_ + " HTTP/1.1\r\nHost: " + host +
                              "\r\nConnection: Upgrade, HTTP2-Settings\r\nUpgrade: h2c\r\nHTTP2-Settings: \r\n\r\n";
  auto wrote = co_await dl.Run<boost::system::error_code, std::size_t>(
      [&](auto token) { return asio::async_write(sock, asio::buffer(request), std::move(token)); });
  if (auto ec = std::get<0>(wrote.result)) {
    closeSock();
    co_return failWith("failed to write upgrade request: ", wrote.timedOut ? errs::Timeout() : transport::FromAsio(ec));
  }

  std::string head;
  std::size_t end = std::string::npos;
  while (end == std::string::npos) {
    if (head.size() >= kMaxHead) {
      closeSock();
      co_return failWith("failed to read upgrade response: ", errs::New("response head too long"));
    }
    char chunk[kReadChunk];
    auto got = co_await dl.Run<boost::system::error_code, std::size_t>([&](auto token) {
      return sock.async_read_some(asio::buffer(chunk, std::min(kReadChunk, kMaxHead - head.size())), std::move(token));
    });
    auto [ec, n] = got.result;
    head.append(chunk, n);
    if (ec) {
      closeSock();
      errs::Error cause = got.timedOut ? errs::Timeout() : transport::FromAsio(ec);
      if (errs::IsEOF(cause) && !head.empty()) cause = errs::New("unexpected EOF");
      co_return failWith("failed to read upgrade response: ", cause);
    }
    end = head.find("\r\n\r\n");
  }
  const Status status = parseStatus(head);
  if (status.err) {
    closeSock();
    co_return failWith("failed to read upgrade response: ", status.err);
  }
  if (status.code != 101) {
    closeSock();
    co_return transport::DialResult{
        nullptr, errs::New("upgrade failed, status: " + std::to_string(status.code) + " " + status.text)};
  }
  // Bytes after the head are dropped: the client speaks first, so a server sends none there.
  co_return transport::DialResult{tcp::NewConnection(std::move(sock), {}), {}};
}

}  // namespace h2c
