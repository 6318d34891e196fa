#pragma once
// Blocking loopback helpers for tests and benchmarks: a peer server on its own thread and bounded
// reads. In tests every receive gives up after 10 s (ConnectTo, PeerServer), so a test that would
// hang fails instead; Dial and BindLoopback leave the socket unbounded.
#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cerrno>
#include <cstdint>
#include <functional>
#include <string>
#include <thread>
#include <vector>

namespace loopback {

using Bytes = std::vector<std::uint8_t>;

inline void boundReads(int fd) {
  timeval tv{10, 0};
  ::setsockopt(fd, SOL_SOCKET, SO_RCVTIMEO, &tv, sizeof tv);
}

// A connected socket to 127.0.0.1:port, or -1.
inline int Dial(std::uint16_t port) {
  int fd = ::socket(AF_INET, SOCK_STREAM, 0);
  sockaddr_in a{};
  a.sin_family = AF_INET;
  a.sin_port = htons(port);
  a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  if (::connect(fd, reinterpret_cast<sockaddr*>(&a), sizeof a) != 0) {
    ::close(fd);
    return -1;
  }
  return fd;
}

// Dial with bounded reads.
inline int ConnectTo(std::uint16_t port) {
  int fd = Dial(port);
  if (fd >= 0) boundReads(fd);
  return fd;
}

// A socket (TCP unless type says otherwise) bound to 127.0.0.1 on a port the system chose,
// which it stores in port.
inline int BindLoopback(std::uint16_t& port, int type = SOCK_STREAM) {
  int fd = ::socket(AF_INET, type, 0);
  sockaddr_in a{};
  a.sin_family = AF_INET;
  a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  ::bind(fd, reinterpret_cast<sockaddr*>(&a), sizeof a);
  socklen_t len = sizeof a;
  ::getsockname(fd, reinterpret_cast<sockaddr*>(&a), &len);
  port = ntohs(a.sin_port);
  return fd;
}

inline bool SendAll(int fd, const void* data, std::size_t n) {
  auto p = static_cast<const char*>(data);
  while (n > 0) {
    ssize_t w = ::send(fd, p, n, MSG_NOSIGNAL);
    if (w <= 0) return false;
    p += w;
    n -= static_cast<std::size_t>(w);
  }
  return true;
}
inline bool SendAll(int fd, const Bytes& b) { return SendAll(fd, b.data(), b.size()); }
inline bool SendAll(int fd, const std::string& s) { return SendAll(fd, s.data(), s.size()); }

// Reads up to n bytes into data and says how many came: fewer when the peer ends first or a
// read times out.
inline std::size_t RecvUpTo(int fd, void* data, std::size_t n) {
  auto p = static_cast<char*>(data);
  std::size_t got = 0;
  while (got < n) {
    ssize_t r = ::recv(fd, p + got, n - got, 0);
    if (r <= 0) break;
    got += static_cast<std::size_t>(r);
  }
  return got;
}

// Up to n bytes: fewer when the peer ends first or a read times out.
inline Bytes ReadN(int fd, std::size_t n) {
  Bytes out(n);
  out.resize(RecvUpTo(fd, out.data(), n));
  return out;
}

// Everything until the peer ends or resets the connection (closing with unread bytes resets
// it, which counts as the end too); a read that times out appends the marker byte 0xEE.
inline Bytes ReadToEnd(int fd) {
  Bytes out;
  std::uint8_t buf[16384];
  for (;;) {
    ssize_t n = ::recv(fd, buf, sizeof buf, 0);
    if (n <= 0) {
      if (n < 0 && errno != ECONNRESET) out.push_back(0xEE);
      return out;
    }
    out.insert(out.end(), buf, buf + n);
  }
}

// Accepts connections on 127.0.0.1 (system-chosen port) on its own thread and hands each
// accepted descriptor to `serve`, one at a time; the descriptor is closed afterwards.
class PeerServer {
 public:
  explicit PeerServer(std::function<void(int)> serve) {
    fd_ = BindLoopback(port_);
    ::listen(fd_, 16);
    thread_ = std::thread([this, serve = std::move(serve)] {
      for (;;) {
        int c = ::accept(fd_, nullptr, nullptr);
        if (c < 0) return;
        boundReads(c);
        serve(c);
        ::close(c);
      }
    });
  }
  ~PeerServer() {
    ::shutdown(fd_, SHUT_RDWR);  // wakes the blocked accept
    ::close(fd_);
    thread_.join();
  }
  PeerServer(const PeerServer&) = delete;
  PeerServer& operator=(const PeerServer&) = delete;
  std::uint16_t port() const { return port_; }

 private:
  int fd_;
  std::uint16_t port_;
  std::thread thread_;
};

// A loopback port (TCP unless type says otherwise) that nothing listens on right now.
inline std::uint16_t ClosedPort(int type = SOCK_STREAM) {
  std::uint16_t port = 0;
  ::close(BindLoopback(port, type));
  return port;
}

}  // namespace loopback
