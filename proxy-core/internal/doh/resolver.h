#pragma once
// Name resolution for the tunnel server through a DNS-over-HTTPS resolver's JSON interface:
// A then AAAA, IPv4 first, successes kept for 5 seconds.
#include <chrono>
#include <functional>
#include <memory>
#include <string>
#include <vector>

#include <boost/asio/awaitable.hpp>

#include "pkg/errs/errs.h"

namespace doh {

struct Options {
  // The JSON query URL, "https://host[:port]/path" (a deployment setting by default).
  std::string endpoint;
  // PEM file of the only trusted roots (tests use their own CA); empty: the system's roots.
  std::string caFile;
  std::chrono::milliseconds timeout{5000};      // whole request, handshake included
  std::chrono::milliseconds cacheTtl{5000};
  std::chrono::milliseconds idleTimeout{30000};  // idle connections kept this long
  std::size_t maxIdle = 10;
  std::function<std::chrono::steady_clock::time_point()> now = std::chrono::steady_clock::now;
};

// The production settings: the deployed endpoint and the system's roots.
Options DefaultOptions();

struct Result {
  std::vector<std::string> ips;
  errs::Error error;
};

class Resolver {
 public:
  // Queries run on ex; pooled connections belong to it, so the resolver must not outlive it.
  explicit Resolver(boost::asio::any_io_executor ex, Options options = DefaultOptions());
  ~Resolver();
  Resolver(const Resolver&) = delete;
  Resolver& operator=(const Resolver&) = delete;

  // The addresses of a host (an IP literal is returned alone, without a query).
  boost::asio::awaitable<Result> ResolveHost(std::string host);
  // "host[:port]" -> dialable "ip:port" ("[v6]:port") entries, IPv4 first.
  boost::asio::awaitable<Result> ResolveAddrAll(std::string address);

 private:
  struct Impl;
  std::shared_ptr<Impl> impl_;
};

struct HostPort {
  std::string host;
  std::string port;
  bool isIP = false;
};
HostPort ParseHostPort(const std::string& address);

// IPv4 (also IPv4-mapped text) before IPv6, each in input order; non-addresses dropped.
std::vector<std::string> SortIPs(const std::vector<std::string>& ips);

// Percent-encodes everything but the unreserved characters, for a query value.
std::string QueryEscape(const std::string& value);

}  // namespace doh
