#pragma once
// Host-name lookups through the system's resolver for the whole process. Each lookup runs on a
// lookup thread of its own (threads are kept for reuse and made on demand, without a cap), so
// no lookup ever waits for another, and the answer comes back on the caller's executor. IP
// literals are answered at once, without a lookup.
#include <chrono>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include <boost/asio/awaitable.hpp>
#include <boost/asio/ip/address.hpp>
#include <boost/system/error_code.hpp>

namespace resolve {

using Clock = std::chrono::steady_clock;

struct Answer {
  // In the resolver's order; not empty when there is no error.
  std::vector<boost::asio::ip::address> addresses;
  // The resolver's failure as Asio's resolver reports it (host_not_found, ...); timed_out when
  // the caller's deadline passed first, operation_aborted when the caller was cancelled.
  boost::system::error_code error;
};

// One blocking lookup of a host name. Called on a lookup thread, never for an IP literal.
using LookupFunc = std::function<Answer(const std::string& host)>;

// getaddrinfo with AF_UNSPEC and no flags (stream sockets, so each address comes once).
LookupFunc SystemLookup();

class Service {
 public:
  explicit Service(LookupFunc lookup = SystemLookup());
  ~Service();
  Service(const Service&) = delete;
  Service& operator=(const Service&) = delete;

  // The addresses of host. With a deadline the caller stops waiting at it (error timed_out) and
  // a later answer is dropped; without one it waits as long as the resolver takes.
  boost::asio::awaitable<Answer> Lookup(std::string host,
                                        std::optional<Clock::time_point> deadline = std::nullopt);

  // Replaces the lookup for lookups that start from now on; an empty function restores the
  // system's. For tests: no test name may reach the system's resolver.
  void SetLookup(LookupFunc lookup);

 private:
  struct Impl;
  std::shared_ptr<Impl> impl_;
};

// The process-wide service, made on first use and never destroyed.
Service& Default();

// The address of an IP literal (IPv6 without brackets); nullopt for anything else.
std::optional<boost::asio::ip::address> Literal(const std::string& host);

}  // namespace resolve
