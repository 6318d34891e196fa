#pragma once
// Per-destination decision for SOCKS5 CONNECT: through the tunnel ("proxy"), straight to the
// destination ("direct") or refused ("block"); either the built-in domestic/foreign split or an
// ordered list of explicit rules.
#include <functional>
#include <map>
#include <memory>
#include <shared_mutex>
#include <string>
#include <string_view>
#include <vector>

#include <boost/asio/awaitable.hpp>

#include "internal/config/config.h"
#include "internal/fakedns/ip.h"
#include "pkg/logger/logger.h"

namespace routing {

using RouteAction = std::string;  // "proxy", "direct", "block" (a rule may carry any text)
inline constexpr std::string_view kProxy = "proxy";
inline constexpr std::string_view kDirect = "direct";
inline constexpr std::string_view kBlock = "block";

// The addresses of a host name in the system's order; empty when it cannot be resolved.
// The host goes by value: the lookup is a coroutine that runs after the call.
using Resolver = std::function<boost::asio::awaitable<std::vector<std::string>>(std::string host)>;
// The process's name-resolution service: the caller resumes on its own executor.
Resolver SystemResolver();

// The built-in data: domestic and foreign root names (two labels each), domestic networks.
const std::vector<std::string>& DomesticRootNames();
const std::vector<std::string>& ForeignRootNames();
const std::vector<std::string>& DomesticNetworks();

class Router {
 public:
  static std::shared_ptr<Router> NewBuiltinRouterWithMode(const std::string& mode,
                                                          std::shared_ptr<logger::Logger> log,
                                                          Resolver resolver = SystemResolver());
  static std::shared_ptr<Router> NewBuiltinRouter(const std::string& chineseAction,
                                                  const std::string& foreignAction,
                                                  std::shared_ptr<logger::Logger> log,
                                                  Resolver resolver = SystemResolver());
  static std::shared_ptr<Router> NewRuleRouter(std::vector<config::Rule> rules,
                                               std::shared_ptr<logger::Logger> log,
                                               Resolver resolver = SystemResolver());

  // destination: an address or name without port, as the SOCKS5 request carries it. Waits for
  // the resolver only when the decision needs the destination's addresses (MayResolve).
  boost::asio::awaitable<RouteAction> Route(std::string destination) const;

  // Whether Route asks the resolver for this destination.
  bool MayResolve(const std::string& destination) const;

  bool Builtin() const { return builtinMode_; }
  const std::string& Mode() const { return builtinModeType_; }
  const std::string& ChineseAction() const { return chineseAction_; }
  const std::string& ForeignAction() const { return foreignAction_; }

 private:
  Router(std::shared_ptr<logger::Logger> log, Resolver resolver);
  // The decision once the destination's addresses are known (empty: not resolved, or no answer).
  RouteAction decide(const std::string& destination, const std::vector<std::string>& addrs) const;
  RouteAction routeBuiltin(const std::string& destination, const std::vector<std::string>& addrs) const;
  bool matchRule(const config::Rule& rule, const std::string& destination,
                 const std::vector<std::string>& addrs) const;
  bool matchDomain(const std::string& match, const std::string& destination) const;
  bool matchIP(const std::string& match, const std::string& destination) const;
  bool matchGeoIP(const std::string& match, const std::string& destination,
                  const std::vector<std::string>& addrs) const;
  bool domestic(const fakedns::IP& ip) const;
  void compileIPNetworks();
  void initChineseIPNetworks();
  const std::string& fallback() const;

  std::vector<config::Rule> rules_;
  std::shared_ptr<logger::Logger> log_;
  Resolver resolver_;
  mutable std::shared_mutex mu_;
  std::map<std::string, fakedns::Network> ipNetworks_;
  std::map<std::string, fakedns::Network> chineseIPNetworks_;
  bool builtinMode_ = false;
  std::string builtinModeType_;
  std::string chineseAction_;
  std::string foreignAction_;
};

// The router a configuration's routing object asks for; nullptr when it asks for none (then
// every connection goes through the tunnel).
std::shared_ptr<Router> FromConfig(const config::RoutingConfig& cfg,
                                   std::shared_ptr<logger::Logger> log,
                                   Resolver resolver = SystemResolver());

bool IsDomain(const std::string& text);
std::string GetRootDomain(const std::string& name);

}  // namespace routing
