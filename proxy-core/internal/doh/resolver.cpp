/*
 * Resolves host names by sending HTTPS GET requests to a DNS-over-HTTPS endpoint and reading its
 * JSON answers. ResolveAddrAll splits off the port and calls ResolveHost, which answers IP
 * literals and cached names at once and otherwise asks Impl::resolve for A and then AAAA. Each
 * query goes through get, which reuses a pooled TLS connection or dials one with connect. The
 * cache and the idle pool are the shared mutable state, each under its own mutex, and no lock is
 * held across a co_await. Failures travel as values in Result rather than as exceptions.
 */
#include "internal/doh/resolver.h"

#include <map>
#include <mutex>
#include <optional>
#include <shared_mutex>

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/ssl.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/beast/core/tcp_stream.hpp>
#include <boost/beast/http.hpp>
#include <boost/beast/ssl/ssl_stream.hpp>
#include <nlohmann/json.hpp>

#include "deploy/settings.h"
#include "internal/fakedns/ip.h"
#include "internal/resolve/resolve.h"
#include "internal/tlsclient/tlsclient.h"

namespace doh {

namespace asio = boost::asio;
namespace beast = boost::beast;
namespace http = beast::http;
using tcp = asio::ip::tcp;
using Stream = beast::ssl_stream<beast::tcp_stream>;
using Clock = std::chrono::steady_clock;

namespace {

// Makes an awaited operation return its error code as a value instead of throwing, so get can
// choose between a retry and an error result.
constexpr auto tuple = asio::as_tuple(asio::use_awaitable);

struct Endpoint {
  std::string host;  // without brackets
  std::string port = "443";
  std::string path = "/";
  std::string hostHeader;
};

std::optional<Endpoint> parseEndpoint(const std::string& url) {
  const std::string scheme = "https://";
  if (url.compare(0, scheme.size(), scheme) != 0) return std::nullopt;
  std::string rest = url.substr(scheme.size());
  auto slash = rest.find('/');
  // Without a slash the position is npos, so the whole rest is the authority and path keeps its
  // default "/".
  std::string authority = rest.substr(0, slash);
  Endpoint e;
  if (slash != std::string::npos) e.path = rest.substr(slash);
  if (authority.empty()) return std::nullopt;
  e.hostHeader = authority;
  if (authority.front() == '[') {
    auto close = authority.find(']');
    if (close == std::string::npos) return std::nullopt;
    e.host = authority.substr(1, close - 1);
    if (close + 1 < authority.size()) {
      if (authority[close + 1] != ':') return std::nullopt;
      e.port = authority.substr(close + 2);
    }
  } else {
    auto colon = authority.rfind(':');
    e.host = authority.substr(0, colon);
    if (colon != std::string::npos) e.port = authority.substr(colon + 1);
  }
  // The order matters: std::stoi runs only on one to five digits, so it can neither throw nor
  // overflow, and connect can later convert the port without checking it again.
  if (e.host.empty() || e.port.empty() || e.port.size() > 5 ||
      e.port.find_first_not_of("0123456789") != std::string::npos || std::stoi(e.port) > 65535) {
    return std::nullopt;
  }
  return e;
}

// A colon in the host can only mean an IPv6 address here, and that needs brackets to keep the port
// apart.
std::string joinHostPort(const std::string& host, const std::string& port) {
  if (host.find(':') != std::string::npos) return "[" + host + "]:" + port;
  return host + ":" + port;
}

// Splits "host:port" / "[v6]:port" as Go's net.SplitHostPort does; false when there is no port.
bool splitHostPort(const std::string& address, std::string& host, std::string& port) {
  if (!address.empty() && address.front() == '[') {
    auto close = address.find(']');
    if (close == std::string::npos || close + 1 >= address.size() || address[close + 1] != ':') {
      return false;
    }
    host = address.substr(1, close - 1);
    port = address.substr(close + 2);
    return port.find(':') == std::string::npos;
  }
  auto colon = address.rfind(':');
  if (colon == std::string::npos) return false;
  host = address.substr(0, colon);
  if (host.find(':') != std::string::npos) return false;  // unbracketed IPv6: too many colons
  port = address.substr(colon + 1);
  return true;
}

}  // namespace

std::string QueryEscape(const std::string& value) {
  static const char* hex = "0123456789ABCDEF";
  std::string out;
  // The unsigned type matters twice: std::isalnum must not get a negative value, and c >> 4 must
  // stay within 0 to 15 as an index. '&' is 0x26 and becomes "%26".
  for (unsigned char c : value) {
    if (std::isalnum(c) || c == '-' || c == '.' || c == '_' || c == '~') {
      out += static_cast<char>(c);
    } else {
      out += '%';
      out += hex[c >> 4];
      out += hex[c & 15];
    }
  }
  return out;
}

HostPort ParseHostPort(const std::string& address) {
  HostPort hp;
  // A failed split may already have written to its outputs: "2001:db8::1" leaves "2001:db8:" in
  // host. Both fields are therefore set again.
  if (!splitHostPort(address, hp.host, hp.port)) {
    hp.host = address;
    hp.port.clear();
  }
  if (fakedns::ParseIP(hp.host)) {
    hp.isIP = true;
    return hp;
  }
  // "[2001:db8::1]" without a port fails the split and arrives here whole. The brackets come off
  // only when an address is inside, so other bracketed text stays as given.
  if (hp.host.size() >= 2 && hp.host.front() == '[' && hp.host.back() == ']') {
    std::string inner = hp.host.substr(1, hp.host.size() - 2);
    if (fakedns::ParseIP(inner)) {
      hp.host = inner;
      hp.isIP = true;
    }
  }
  return hp;
}

std::vector<std::string> SortIPs(const std::vector<std::string>& ips) {
  // A list of fewer than two entries is returned unparsed, so a lone entry that is no address is
  // kept, while longer lists drop such entries.
  if (ips.size() < 2) return ips;
  std::vector<std::string> v4, v6;
  for (const auto& s : ips) {
    auto ip = fakedns::ParseIP(s);
    if (!ip) continue;
    (fakedns::To4(*ip) ? v4 : v6).push_back(s);
  }
  v4.insert(v4.end(), v6.begin(), v6.end());
  return v4;
}

Options DefaultOptions() {
  Options o;
  o.endpoint = std::string(deploy::kDohEndpoint);
  return o;
}

struct Resolver::Impl {
  // Declared first because members are initialised in declaration order, and both endpoint and tls
  // are built from it.
  Options opt;
  std::optional<Endpoint> endpoint;
  // A failed setup is kept in tls.err. resolve checks it, and endpoint too, before get
  // dereferences either.
  tlsclient::ContextResult tls;

  std::shared_mutex cacheMu;
  struct CacheEntry {
    std::vector<std::string> ips;
    Clock::time_point stored;
  };
  // Keyed by the host text exactly as passed in, without the port. An expired entry stays until a
  // later success for the same name overwrites it.
  std::map<std::string, CacheEntry> cache;

  std::mutex idleMu;
  struct Idle {
    std::unique_ptr<Stream> stream;
    Clock::time_point since;
  };
  std::vector<Idle> idle;

  asio::any_io_executor ex;

  Impl(asio::any_io_executor e, Options o)
      : opt(std::move(o)),
        endpoint(parseEndpoint(opt.endpoint)),
        tls(tlsclient::NewContext(opt.caFile)),
        ex(std::move(e)) {}

  std::optional<std::vector<std::string>> getFromCache(const std::string& name) {
    std::shared_lock lock(cacheMu);
    auto it = cache.find(name);
    // The age may equal the limit: with a cacheTtl of 5000 ms an entry is served at 5000 ms and
    // missed at 5001 ms.
    if (it == cache.end() || opt.now() - it->second.stored > opt.cacheTtl) return std::nullopt;
    return it->second.ips;
  }

  void putToCache(const std::string& name, const std::vector<std::string>& ips) {
    std::unique_lock lock(cacheMu);
    cache[name] = CacheEntry{ips, opt.now()};
  }

  // Takes the most recently stored connection first. Expired ones met on the way are closed as i
  // goes out of scope, and null tells get to dial.
  std::unique_ptr<Stream> takeIdle() {
    std::lock_guard lock(idleMu);
    while (!idle.empty()) {
      Idle i = std::move(idle.back());
      idle.pop_back();
      if (opt.now() - i.since <= opt.idleTimeout) {
        return std::move(i.stream);
      }
    }
    return nullptr;
  }

  // Takes ownership in every case: when the pool is full, s is destroyed on return and its
  // connection closes.
  void putIdle(std::unique_ptr<Stream> s) {
    std::lock_guard lock(idleMu);
    // Drop connections idle for too long first, then keep at most maxIdle.
    std::erase_if(idle, [&](const Idle& i) { return opt.now() - i.since > opt.idleTimeout; });
    if (idle.size() >= opt.maxIdle) return;
    idle.push_back(Idle{std::move(s), opt.now()});
  }

  // deadline: the query's, which the endpoint's own name lookup counts against too.
  asio::awaitable<errs::Error> connect(Stream& s, const std::string& url, Clock::time_point deadline) {
    auto lookup = resolve::Default().Lookup(endpoint->host, deadline);
    const resolve::Answer answer = co_await std::move(lookup);
    // The lookup reports a timeout with another code than the stream does, so it is mapped here to
    // give callers the same timeout error.
    if (answer.error == asio::error::timed_out) co_return transportError(url, beast::error::timeout);
    if (answer.error) co_return transportError(url, answer.error);
    std::vector<tcp::endpoint> endpoints;
    for (const auto& ip : answer.addresses) endpoints.emplace_back(ip, static_cast<unsigned short>(std::stoi(endpoint->port)));
    // Given a list, async_connect tries the addresses in turn until one accepts, all under the
    // expiry that get has set.
    auto [cec, ep] = co_await beast::get_lowest_layer(s).async_connect(endpoints, tuple);
    if (cec) co_return transportError(url, cec);
    // Must come before the handshake, since the certificate is checked against this name while the
    // handshake runs.
    if (auto err = tlsclient::SetPeerName(s.native_handle(), endpoint->host)) co_return errs::Wrap("Get \"" + url + "\": ", err);
    auto [hec] = co_await s.async_handshake(asio::ssl::stream_base::client, tuple);
    if (hec) co_return transportError(url, hec);
    co_return errs::Error{};
  }

  static errs::Error transportError(const std::string& url, const boost::system::error_code& ec) {
    const std::string prefix = "Get \"" + url + "\": ";
    if (ec == beast::error::timeout) return errs::Wrap(prefix, errs::Timeout());
    return errs::Wrap(prefix, errs::FromCode(ec, ec.message()));
  }

  // One GET; the response body, or the error.
  asio::awaitable<std::pair<std::string, errs::Error>> get(const std::string& target) {
    const std::string url = "https://" + endpoint->hostHeader + target;
    http::request<http::empty_body> req{http::verb::get, target, 11};
    req.set(http::field::host, endpoint->hostHeader);
    req.set(http::field::accept, "application/dns-json");
    req.keep_alive(true);

    // A pooled connection may have been closed by the server meanwhile: on failure before any
    // answer arrives, try once more on a fresh connection.
    for (int attempt = 0; attempt < 2; ++attempt) {
      // Only the first attempt may take a pooled connection. The second is always fresh, and a
      // failure on a fresh connection is returned, so there are at most two requests.
      std::unique_ptr<Stream> s = attempt == 0 ? takeIdle() : nullptr;
      const bool reused = s != nullptr;
      if (!s) {
        s = std::make_unique<Stream>(ex, *tls.ctx);
        // Uses the real clock, not opt.now, because the stream's timer runs on real time while
        // opt.now can be replaced. This one deadline covers lookup, connect, handshake, write and
        // read.
        const auto deadline = Clock::now() + opt.timeout;
        beast::get_lowest_layer(*s).expires_at(deadline);
        auto dial = connect(*s, url, deadline);
        if (auto err = co_await std::move(dial)) co_return std::pair{std::string(), err};
      } else {
        beast::get_lowest_layer(*s).expires_after(opt.timeout);
      }
      auto [wec, wn] = co_await http::async_write(*s, req, tuple);
      (void)wn;
      beast::flat_buffer buf;
      http::response_parser<http::string_body> parser;
      // Caps the body at 1 MiB (1048576 bytes); a longer one makes the read fail.
      parser.body_limit(1 << 20);
      boost::system::error_code rec;
      if (!wec) {
        auto [ec, rn] = co_await http::async_read(*s, buf, parser, tuple);
        (void)rn;
        rec = ec;
      }
      auto ec = wec ? wec : rec;
      if (ec) {
        // A timeout is not retried, because the query has already used up its time.
        if (reused && ec != beast::error::timeout) continue;
        co_return std::pair{std::string(), transportError(url, ec)};
      }
      auto res = parser.release();
      if (res.result_int() != 200) {
        co_return std::pair{std::string(),
                            errs::New("DoH query failed with status: " +
                                      std::to_string(res.result_int()))};
      }
      if (res.keep_alive()) {
        // Clears the request's deadline before the stream is pooled; the next get sets a new one.
        // On the error paths above, the stream is destroyed instead of being pooled.
        beast::get_lowest_layer(*s).expires_never();
        putIdle(std::move(s));
      }
      co_return std::pair{std::move(res.body()), errs::Error{}};
    }
    co_return std::pair{std::string(), errs::New("Get \"" + url + "\": connection lost")};
  }

  // The strings are taken by value because the coroutine starts only when awaited. The temporary
  // made from "A" in ResolveHost is gone by then, so a reference would dangle.
  asio::awaitable<Result> resolve(std::string name, std::string type) {
    if (!endpoint) co_return Result{{}, errs::New("invalid DoH endpoint: " + opt.endpoint)};
    if (tls.err) co_return Result{{}, errs::Wrap("DoH ", tls.err)};
    // The name is percent-encoded: every host name stays as it is, and nothing in a name can add
    // or replace query parameters.
    std::string target = endpoint->path + "?name=" + QueryEscape(name) + "&type=" + type;
    // get takes target by reference, which holds because target lives in this coroutine's frame
    // until the await below is done.
    auto request = get(target);
    auto [body, err] = co_await std::move(request);
    if (err) co_return Result{{}, err};
    nlohmann::json doc;
    try {
      doc = nlohmann::json::parse(body);
    } catch (const std::exception& e) {
      co_return Result{{}, errs::New(e.what())};
    }
    int wanted = type == "A" ? 1 : 28;
    std::vector<std::string> out;
    // Fields of an unexpected JSON type make the library throw; the handler turns that into an
    // error result.
    try {
      if (!doc.is_object()) throw std::runtime_error("DoH answer is not a JSON object");
      // A missing Status counts as 0, which is success.
      int status = doc.contains("Status") ? doc.at("Status").get<int>() : 0;
      if (status != 0) {
        co_return Result{{}, errs::New("DNS query failed with status: " + std::to_string(status))};
      }
      if (doc.contains("Answer") && !doc.at("Answer").is_null()) {
        for (const auto& a : doc.at("Answer")) {
          // Skips records of other types, such as the CNAME entries that can come with the
          // addresses of an alias.
          if (a.value("type", 0) == wanted && a.contains("data")) {
            out.push_back(a.at("data").get<std::string>());
          }
        }
      }
    } catch (const std::exception& e) {
      co_return Result{{}, errs::New(e.what())};
    }
    // No matching record is an error here, though ResolveHost tolerates it when the other family
    // has addresses.
    if (out.empty()) {
      co_return Result{{}, errs::New("no " + type + " records found for " + name)};
    }
    co_return Result{std::move(out), {}};
  }
};

Resolver::Resolver(asio::any_io_executor ex, Options options)
    : impl_(std::make_shared<Impl>(std::move(ex), std::move(options))) {}
Resolver::~Resolver() = default;

asio::awaitable<Result> Resolver::ResolveHost(std::string host) {
  auto impl = impl_;  // the coroutine keeps the state alive
  if (fakedns::ParseIP(host)) co_return Result{{host}, {}};
  if (auto cached = impl->getFromCache(host)) co_return Result{std::move(*cached), {}};
  // Awaitables are made in their own statements: g++ 12 may destroy the temporaries of a
  // co_await expression twice.
  auto askA = impl->resolve(host, "A");
  // The queries run one after the other, so AAAA can reuse the connection that A has just pooled,
  // and each has its own timeout.
  Result v4 = co_await std::move(askA);
  auto askAAAA = impl->resolve(host, "AAAA");
  Result v6 = co_await std::move(askAAAA);
  if (v4.error) {
    if (v6.error) {
      co_return Result{{}, errs::New("failed to resolve " + host + ": IPv4 error: " +
                                     v4.error.Text() + ", IPv6 error: " + v6.error.Text())};
    }
    impl->putToCache(host, v6.ips);
    co_return v6;
  }
  // If only AAAA failed, v6.ips is empty and this adds nothing. The result is then cached with the
  // IPv4 addresses alone.
  v4.ips.insert(v4.ips.end(), v6.ips.begin(), v6.ips.end());
  impl->putToCache(host, v4.ips);
  co_return v4;
}

asio::awaitable<Result> Resolver::ResolveAddrAll(std::string address) {
  std::string host, port;
  if (!splitHostPort(address, host, port)) {
    host = address;
    port.clear();
  }
  // Without a port the address is returned bare, so IPv6 gets no brackets in that case.
  auto join = [&](const std::string& h) { return port.empty() ? h : joinHostPort(h, port); };
  if (fakedns::ParseIP(host)) co_return Result{{join(host)}, {}};
  auto lookup = ResolveHost(host);
  Result r = co_await std::move(lookup);
  if (r.error) co_return r;
  std::vector<std::string> out;
  for (const auto& ip : SortIPs(r.ips)) out.push_back(join(ip));
  co_return Result{std::move(out), {}};
}

}  // namespace doh
