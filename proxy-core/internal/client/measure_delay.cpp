// The latency probe: one HEAD request, through a SOCKS5 proxy when one is given, timed from the
// start of the connection to the response head.
#include <arpa/inet.h>

#include <algorithm>

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/connect.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/read.hpp>
#include <boost/asio/ssl.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/strand.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/asio/write.hpp>
#include <boost/beast/core/flat_buffer.hpp>
#include <boost/beast/http.hpp>
#include <chrono>
#include <optional>

#include "internal/client/client.h"
#include "internal/client/socks5/wire.h"
#include "internal/resolve/resolve.h"
#include "internal/transport/transport.h"

namespace client {

namespace {

namespace asio = boost::asio;
namespace http = boost::beast::http;
using tcp = asio::ip::tcp;
using boost::system::error_code;
// Errors come back as the first element of a tuple instead of being thrown, so each step can build
// its own error text.
constexpr auto kTuple = asio::as_tuple(asio::use_awaitable);

// The parts of a parsed URL. An IPv6 host is kept without its brackets, the port is empty when the
// URL has none, and the target starts with a slash.
struct Url {
  std::string scheme, host, port, target;
};

// scheme://[user@]host[:port][/path][?query][#fragment]; only what a probe needs.
errs::Error parseUrl(const std::string& text, Url& out) {
  const auto sep = text.find("://");
  if (sep == std::string::npos || sep == 0) return errs::New("unsupported protocol scheme \"\"");
  out.scheme = text.substr(0, sep);
  // Lower case lets later code compare schemes directly. The cast is needed because tolower is
  // undefined for negative char values.
  for (auto& ch : out.scheme) ch = static_cast<char>(std::tolower(static_cast<unsigned char>(ch)));
  std::string rest = text.substr(sep + 3);
  // The fragment goes first: it is not sent to a server, and a slash or question mark in it must
  // not be taken for the path.
  if (auto hash = rest.find('#'); hash != std::string::npos) rest.resize(hash);
  const auto pathAt = rest.find_first_of("/?");
  std::string authority = rest.substr(0, pathAt);
  out.target = pathAt == std::string::npos ? "/" : rest.substr(pathAt);
  if (out.target.front() == '?') out.target.insert(0, "/");
  if (auto at = authority.rfind('@'); at != std::string::npos) authority.erase(0, at + 1);
  std::string host, port;
  // An error from the split is taken to mean that no port was given, so the whole authority is the
  // host; [::1] becomes ::1.
  if (transport::SplitHostPort(authority, host, port)) {
    host = authority;  // no port given
    if (host.size() > 1 && host.front() == '[' && host.back() == ']') host = host.substr(1, host.size() - 2);
    port.clear();
  }
  // Length and digits are checked before stoi, which throws on text and on numbers too large for
  // int. 99999 passes both checks and is refused by the range.
  if (!port.empty() && (port.size() > 5 || port.find_first_not_of("0123456789") != std::string::npos ||
                        std::stoi(port) > 65535)) {
    return errs::New("invalid port \":" + port + "\" after host");
  }
  out.host = host;
  out.port = port;
  return {};
}

bool isIP(const std::string& host, int family) {
  unsigned char buf[16];
  return inet_pton(family, host.c_str(), buf) == 1;
}

// What one probe owns; the timer closes the socket when the time is up.
struct Probe {
  explicit Probe(const asio::any_io_executor& ex) : socket(ex), timer(ex) {}
  tcp::socket socket;
  asio::steady_timer timer;
  std::optional<resolve::Clock::time_point> deadline;  // none without a time-out
  // Set by the timer or by a lookup that ran out of time. measureOnStrand looks at it before the
  // error, because the interrupted step reports only its own symptom.
  bool timedOut = false;
};

asio::awaitable<errs::Error> dial(Probe& p, const std::string& host, const std::string& port) {
  // Closing the socket does not end a lookup, so the lookup is given the deadline itself.
  auto lookup = resolve::Default().Lookup(host, p.deadline);
  const resolve::Answer answer = co_await std::move(lookup);
  if (answer.error == asio::error::timed_out) p.timedOut = true;
  const auto& rerr = answer.error;
  if (rerr) co_return errs::FromCode(rerr, "dial tcp: lookup " + host + ": " + rerr.message());
  std::vector<tcp::endpoint> endpoints;
  for (const auto& ip : answer.addresses) endpoints.emplace_back(ip, static_cast<unsigned short>(std::stoi(port)));
  // Tries the addresses in order until one connects; the error is that of the last attempt.
  auto [cerr, ep] = co_await asio::async_connect(p.socket, endpoints, kTuple);
  if (cerr) {
    co_return errs::FromCode(cerr, "dial tcp " + transport::JoinHostPort(host, port) + ": connect: " + cerr.message());
  }
  co_return errs::Error();
}

// The SOCKS5 CONNECT of a client that leaves name resolution to the proxy.
asio::awaitable<errs::Error> socksConnect(Probe& p, const std::string& proxy, const Url& u) {
  const std::string where = "socks connect tcp " + proxy + "->" + transport::JoinHostPort(u.host, u.port) + ": ";
  auto fail = [&](const std::string& why) { return errs::New(where + why); };
  // The greeting: version 5, one method offered, method 0 (no authentication).
  std::vector<std::uint8_t> req = {5, 1, 0};
  auto [w1, n1] = co_await asio::async_write(p.socket, asio::buffer(req), kTuple);
  if (w1) co_return fail(w1.message());
  std::uint8_t sel[2];
  auto [r1, m1] = co_await asio::async_read(p.socket, asio::buffer(sel), kTuple);
  if (r1) co_return fail(r1.message());
  if (sel[0] != 5) co_return fail("unexpected protocol version " + std::to_string(sel[0]));
  if (sel[1] != 0) co_return fail("no acceptable authentication methods");

  // Version 5, command 1 (CONNECT) and a reserved zero; the address and port follow. For
  // probe.test:8080 that adds 3, 10, the ten letters, then 0x1F 0x90.
  req = {5, 1, 0};
  const int port = std::stoi(u.port);
  if (!socks5::AppendAddress(req, socks5::AddressTypeOf(u.host), u.host, static_cast<std::uint16_t>(port))) {
    co_return fail("FQDN too long");
  }
  auto [w2, n2] = co_await asio::async_write(p.socket, asio::buffer(req), kTuple);
  if (w2) co_return fail(w2.message());

  // The reply is read in exact pieces, since its length depends on the address type and bytes
  // beyond it belong to the next protocol on the connection.
  std::uint8_t head[4];
  auto [r2, m2] = co_await asio::async_read(p.socket, asio::buffer(head), kTuple);
  if (r2) co_return fail(r2.message());
  if (head[0] != 5) co_return fail("unexpected protocol version " + std::to_string(head[0]));
  if (head[1] != 0) co_return fail("unknown error " + std::string(head[1] == 1 ? "general SOCKS server failure" : "code " + std::to_string(head[1])));
  // Bytes still to read, starting with the two of the port: 6 in all for IPv4, 18 for IPv6. A name
  // has its length byte read first, so a 10-letter name leaves 12.
  std::size_t rest = 2;
  switch (head[3]) {
    case 1: rest += 4; break;
    case 4: rest += 16; break;
    case 3: {
      std::uint8_t len;
      auto [r3, m3] = co_await asio::async_read(p.socket, asio::buffer(&len, 1), kTuple);
      if (r3) co_return fail(r3.message());
      rest += len;
      break;
    }
    default: co_return fail("unknown address type " + std::to_string(head[3]));
  }
  // The bound address is not used, but must be taken off the stream before HTTP or TLS starts.
  std::vector<std::uint8_t> bound(rest);
  auto [r4, m4] = co_await asio::async_read(p.socket, asio::buffer(bound), kTuple);
  if (r4) co_return fail(r4.message());
  co_return errs::Error();
}

// Works on the plain socket and on the TLS stream alike. Any status counts as success, because
// only the arrival of a valid response head matters.
template <class Stream>
asio::awaitable<errs::Error> headRequest(Stream& stream, const Url& u, bool defaultPort) {
  http::request<http::empty_body> req(http::verb::head, u.target, 11);
  // An IPv6 literal gets its brackets back for the Host header, where a bare colon would be read
  // as the start of the port.
  std::string host = u.host.find(':') != std::string::npos ? "[" + u.host + "]" : u.host;
  req.set(http::field::host, defaultPort ? host : host + ":" + u.port);
  req.set(http::field::connection, "close");
  auto [werr, wn] = co_await http::async_write(stream, req, kTuple);
  if (werr) co_return errs::FromCode(werr);
  boost::beast::flat_buffer buf;
  http::response_parser<http::empty_body> parser;
  parser.skip(true);  // a HEAD answer has no body, whatever its headers say
  auto [rerr, rn] = co_await http::async_read_header(stream, buf, parser, kTuple);
  if (rerr) co_return errs::FromCode(rerr, rerr == http::error::end_of_stream || rerr == asio::error::eof ? "EOF" : rerr.message());
  co_return errs::Error();
}

asio::awaitable<errs::Error> probeOnce(Probe& p, const Url& u, const std::string& proxyUrl) {
  if (proxyUrl.empty()) {
    if (auto err = co_await dial(p, u.host, u.port)) co_return err;
  } else {
    Url proxy;
    if (auto err = parseUrl(proxyUrl, proxy)) co_return errs::Wrap("proxyconnect: ", err);
    // Both schemes act the same here: the target name goes to the proxy unresolved.
    if (proxy.scheme != "socks5" && proxy.scheme != "socks5h") {
      co_return errs::New("proxyconnect: unsupported proxy scheme \"" + proxy.scheme + "\"");
    }
    if (proxy.host.empty()) co_return errs::New("proxyconnect: no Host in proxy URL");
    if (proxy.port.empty()) proxy.port = "1080";
    if (auto err = co_await dial(p, proxy.host, proxy.port)) co_return err;
    if (auto err = co_await socksConnect(p, transport::JoinHostPort(proxy.host, proxy.port), u)) co_return err;
  }
  error_code ec;
  p.socket.set_option(tcp::no_delay(true), ec);
  const bool defaultPort = (u.scheme == "http" && u.port == "80") || (u.scheme == "https" && u.port == "443");
  if (u.scheme == "http") co_return co_await headRequest(p.socket, u, defaultPort);

  asio::ssl::context ctx(asio::ssl::context::tls_client);
  ctx.set_default_verify_paths(ec);
  ctx.set_verify_mode(asio::ssl::verify_peer);
  // The stream borrows the probe's socket, so the timer's close also interrupts a handshake or
  // request under TLS.
  asio::ssl::stream<tcp::socket&> tls(p.socket, ctx);
  // Server name indication carries host names only, so it is left out for IP literals; the
  // certificate is checked against the host in either case.
  if (!isIP(u.host, AF_INET) && !isIP(u.host, AF_INET6)) SSL_set_tlsext_host_name(tls.native_handle(), u.host.c_str());
  tls.set_verify_callback(asio::ssl::host_name_verification(u.host));
  auto [herr] = co_await tls.async_handshake(asio::ssl::stream_base::client, kTuple);
  if (herr) co_return errs::FromCode(herr);
  co_return co_await headRequest(tls, u, defaultPort);
}

asio::awaitable<Delay> measureOnStrand(std::int64_t timeoutSeconds, std::string probeUrl, std::string proxyUrl) {
  // Taken before anything else, so the delay includes the lookup, the proxy exchange and the TLS
  // handshake.
  const auto start = std::chrono::steady_clock::now();
  auto fail = [&](const errs::Error& err) { return Delay{0, errs::Wrap("Head \"" + probeUrl + "\": ", err)}; };
  Url u;
  if (auto err = parseUrl(probeUrl, u)) co_return fail(err);
  // Only web addresses are fetched: the URL comes from a request.
  if (u.scheme != "http" && u.scheme != "https") {
    co_return fail(errs::New("unsupported protocol scheme \"" + u.scheme + "\""));
  }
  if (u.host.empty()) co_return fail(errs::New("no Host in request URL"));
  // Filled in before probeOnce, which compares the port with the scheme's default and passes it on
  // to be converted to a number.
  if (u.port.empty()) u.port = u.scheme == "https" ? "443" : "80";

  Probe p(co_await asio::this_coro::executor);
  if (timeoutSeconds > 0) {
    // A time-out beyond the clock's range would overflow into the past: wait a century at most.
    constexpr std::int64_t kLongest = 100LL * 365 * 24 * 3600;
    p.deadline = resolve::Clock::now() + std::chrono::seconds(std::min(timeoutSeconds, kLongest));
    p.timer.expires_at(*p.deadline);
    // Closing the socket makes the pending connect, read or write fail, which resumes the
    // coroutine. A cancelled wait arrives with an error and changes nothing.
    p.timer.async_wait([&p](const error_code& ec) {
      if (ec) return;
      p.timedOut = true;
      error_code ignored;
      p.socket.close(ignored);
    });
  }
  auto err = co_await probeOnce(p, u, proxyUrl);
  p.timer.cancel();
  // Checked before err: after the timer closed the socket, err would speak of a cancelled
  // operation instead of the time-out.
  if (p.timedOut) co_return fail(errs::FromCode(std::make_error_code(std::errc::timed_out),
                                                "context deadline exceeded (Client.Timeout exceeded while awaiting headers)"));
  if (err) co_return fail(err);
  // Rounded down, so a fast answer can give 0 ms; success is told by the empty error, not by the
  // number.
  const auto ms = std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::steady_clock::now() - start);
  co_return Delay{ms.count(), {}};
}

}  // namespace

asio::awaitable<Delay> MeasureDelay(std::int64_t timeoutSeconds, std::string probeUrl, std::string proxyUrl) {
  // Its own strand: the time-out closes the socket from a timer handler.
  auto strand = asio::make_strand(co_await asio::this_coro::executor);
  // The probe's socket and timer take their executor from this coroutine, so their handlers run on
  // the strand and never at the same time as the probe.
  co_return co_await asio::co_spawn(strand, measureOnStrand(timeoutSeconds, std::move(probeUrl), std::move(proxyUrl)),
                                    asio::use_awaitable);
}

}  // namespace client
