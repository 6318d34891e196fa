#pragma once
// What the tunnel needs of a transport: dial the remote server and get a plain bidirectional
// byte stream. Every transport (tcp, ws, h2c, kcp, quic) implements these two interfaces, and
// everything above them (handshake, cipher, relays) sees only a Connection.
//
// Threading contract. A Connection belongs to the executor (normally a strand) of the coroutine
// that dialled it. Read, Write and the deadline setters are called from coroutines on that
// executor; at most one Read and one Write are pending at a time (the two directions of a
// relay). Close may be called from any thread: it makes pending and later operations fail with
// errs::Closed().
#include <chrono>
#include <cstddef>
#include <cstdint>
#include <map>
#include <memory>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include <boost/asio/awaitable.hpp>

#include "pkg/errs/errs.h"

namespace transport {

namespace asio = boost::asio;

// Names a transport: "tcp", "ws", "h2c", "kcp" or "quic".
using Protocol = std::string;

using Clock = std::chrono::steady_clock;
// An absolute deadline; the zero value (TimePoint{}) means none.
using TimePoint = Clock::time_point;

// What a dial may take: the caller's deadline, and the name the server is known by when the
// address dialled is one of its resolved IP addresses. Cancellation of the awaiting coroutine
// (for example through an awaitable operator ||) cancels the dial as well.
struct Context {
  TimePoint deadline{};
  // Empty: the host of the dialled address is the server's name. A transport with TLS checks
  // the certificate against this name and sends it; what else uses it is up to the transport.
  // A view into the caller's storage, which outlives the dial as the Context does; it keeps the
  // Context trivially destructible (g++ 12 may destroy a temporary Context of a co_await twice).
  std::string_view serverName;
};

// A network address as text ("127.0.0.1:5080", "[::1]:443") with its network ("tcp", "udp").
struct Addr {
  std::string network;
  std::string address;
  const std::string& String() const { return address; }
};

// Outcome of one Read or Write. n > 0 and an error may come together (a write cut short, a read
// that got bytes and then the end of the stream); a Write with n short of the whole always has
// an error, and a Read with no error has n >= 1 unless the buffer was empty.
struct IOResult {
  std::size_t n = 0;
  errs::Error err;
};

class Connection {
 public:
  virtual ~Connection() = default;

  // Releases the connection; pending and later reads and writes fail. Any thread.
  virtual errs::Error Close() = 0;
  virtual Addr LocalAddr() const = 0;
  // Reads once: at least one byte, or an error (errs::IsEOF at the end of the stream).
  virtual asio::awaitable<IOResult> Read(std::span<std::uint8_t> buf) = 0;
  virtual Addr RemoteAddr() const = 0;
  // Deadlines are absolute; TimePoint{} clears. A deadline changed while an operation waits
  // applies to that operation; an expired one fails it with errs::Timeout().
  virtual errs::Error SetDeadline(TimePoint t) = 0;
  virtual errs::Error SetReadDeadline(TimePoint t) = 0;
  virtual errs::Error SetWriteDeadline(TimePoint t) = 0;
  // Writes the whole buffer or fails.
  virtual asio::awaitable<IOResult> Write(std::span<const std::uint8_t> buf) = 0;

  // Waits until a Read would not have to wait: data is there (in the socket, or held by the
  // transport itself), or the stream has ended or failed, which the following Read reports.
  // Lets a relay wait on an idle connection without holding a buffer. It runs under the deadline
  // that the following Read would run under, and fails as that Read would (errs::Timeout(),
  // errs::Closed()). The default returns at once, which is right for any transport: the caller
  // then simply waits in Read.
  virtual asio::awaitable<errs::Error> WaitReadable() { co_return errs::Error(); }
};

struct DialResult {
  std::shared_ptr<Connection> conn;
  errs::Error err;
};

class Transport {
 public:
  virtual ~Transport() = default;
  // address is host:port with an IP literal or a name. The connection is bound to the
  // executor of the awaiting coroutine.
  virtual asio::awaitable<DialResult> Dial(const Context& ctx, std::string address) = 0;
  virtual transport::Protocol Protocol() const = 0;
};

// The transports of one tunnel client by name; filled once at start, only read afterwards.
class Factory {
 public:
  // Puts t under its own protocol name, replacing an earlier one of that name.
  void Register(std::shared_ptr<Transport> t);
  // The transport registered under exactly this name, or null.
  std::shared_ptr<Transport> Get(std::string_view protocol) const;
  // Registered names (sorted).
  std::vector<Protocol> Names() const;

 private:
  std::map<Protocol, std::shared_ptr<Transport>, std::less<>> transports_;
};

// Splits "host:port", "[v6]:port" into its parts; the error texts follow the usual resolver
// library wording ("address x: missing port in address").
errs::Error SplitHostPort(std::string_view hostport, std::string& host, std::string& port);
// Joins host and port, putting a host that contains a colon in brackets.
std::string JoinHostPort(std::string_view host, std::string_view port);

}  // namespace transport
