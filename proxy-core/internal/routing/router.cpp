/*
 * Chooses an action for each destination, either from the built-in domestic/foreign split or from
 * an ordered rule list. Route is the way in: MayResolve first judges whether the answer depends on
 * the destination's addresses, the resolver is awaited if so, and decide then works synchronously
 * on what came back. Because MayResolve predicts what routeBuiltin and matchGeoIP will need, a
 * change to the order of tests in one of them has to be mirrored in the other. The factories fill
 * a router completely before handing it out, and the deciding methods are const, so concurrent
 * decisions share its tables without changing them.
 */
#include "internal/routing/router.h"

#include <mutex>
#include <unordered_set>

#include "internal/resolve/resolve.h"

namespace routing {

namespace {

struct NameSets {
  std::unordered_set<std::string> domestic, foreign;
};

// Built once on first use and then shared by all routers; initialization of a function-local
// static is thread-safe. Each range takes begin and end from two separate calls, so the list
// functions must return a reference to one and the same vector.
const NameSets& nameSets() {
  static const NameSets sets{{DomesticRootNames().begin(), DomesticRootNames().end()},
                             {ForeignRootNames().begin(), ForeignRootNames().end()}};
  return sets;
}

// Cuts at the first colon: "example.com:443" gives "example.com". Without a colon find returns
// npos and the whole text stays. An IPv6 literal is cut too, "2001:db8::1" to "2001", so it is not
// recognized as an address later.
std::string hostOf(const std::string& destination) {
  return destination.substr(0, destination.find(':'));
}

bool validAction(const std::string& a) { return a == kDirect || a == kBlock || a == kProxy; }

}  // namespace

// The lambda captures nothing, so its coroutine depends on no closure object, and host lives in
// the coroutine frame until the lookup ends. The order of the addresses is kept because decisions
// read only the first one.
Resolver SystemResolver() {
  return [](std::string host) -> boost::asio::awaitable<std::vector<std::string>> {
    auto lookup = resolve::Default().Lookup(host);  // own statement: g++ 12 coroutine temporaries
    const resolve::Answer answer = co_await std::move(lookup);
    std::vector<std::string> out;
    for (const auto& ip : answer.addresses) out.push_back(ip.to_string());
    co_return out;
  };
}

// Anything with a dot that does not parse as an address counts, without a check of its characters.
// "localhost" has no dot and is therefore neither a domain nor an address.
bool IsDomain(const std::string& text) {
  if (fakedns::ParseIP(text)) return false;
  return text.find('.') != std::string::npos;
}

std::string GetRootDomain(const std::string& name) {
  auto last = name.rfind('.');
  if (last == std::string::npos) return name;
  // With the only dot at index 0, last - 1 would wrap around to npos and the search would find
  // that same dot again; ".com" is returned whole instead.
  auto prev = last == 0 ? std::string::npos : name.rfind('.', last - 1);
  return prev == std::string::npos ? name : name.substr(prev + 1);
}

Router::Router(std::shared_ptr<logger::Logger> log, Resolver resolver)
    : log_(std::move(log)), resolver_(std::move(resolver)) {}

// Takes no lock because the factories call it before the router is shared. Entries that do not
// parse are left out silently.
void Router::initChineseIPNetworks() {
  for (const auto& text : DomesticNetworks()) {
    if (auto net = fakedns::ParseCIDR(text, nullptr)) chineseIPNetworks_.emplace(text, *net);
  }
}

// Parses the "ip" rules once, keyed by their literal text, which is how matchIP finds them again.
// A rule that does not parse gets a warning and no entry, so it stays in rules_ but matches
// nothing.
void Router::compileIPNetworks() {
  std::unique_lock lock(mu_);
  for (const auto& rule : rules_) {
    if (rule.type != "ip") continue;
    auto net = fakedns::ParseCIDR(rule.match, nullptr);
    if (!net) {
      log_->Warn("无效的IP网络格式: %s", rule.match);
      continue;
    }
    ipNetworks_.emplace(rule.match, *net);
  }
}

std::shared_ptr<Router> Router::NewBuiltinRouterWithMode(const std::string& mode,
                                                         std::shared_ptr<logger::Logger> log,
                                                         Resolver resolver) {
  struct Row {
    const char* mode;
    const char* chinese;
    const char* foreign;
    const char* description;
  };
  static const Row rows[] = {
      {"all_proxy", "proxy", "proxy", "全部流量代理"},
      {"china_proxy", "proxy", "direct", "中国网站代理，国外网站直连"},
      {"foreign_direct", "direct", "proxy", "中国网站直连，国外网站代理"},
  };
  // Starting value for a mode the table does not know. Its mode field is "foreign_direct", so
  // Mode() reports that name and not the text passed in; only the logged description tells the two
  // cases apart.
  Row row{"foreign_direct", "direct", "proxy", "默认模式: 中国直连，国外代理"};
  for (const auto& r : rows) {
    if (mode == r.mode) row = r;
  }
  // The constructor is private, so make_shared cannot reach it. log is moved from here on, which
  // is why later messages go through r->log_.
  std::shared_ptr<Router> r(new Router(std::move(log), std::move(resolver)));
  r->builtinMode_ = true;
  r->builtinModeType_ = row.mode;
  r->chineseAction_ = row.chinese;
  r->foreignAction_ = row.foreign;
  r->initChineseIPNetworks();
  r->log_->Info("内置路由模式已启用: %s - %s", r->builtinModeType_, row.description);
  return r;
}

// Leaves builtinModeType_ empty, so fallback() yields "proxy" whatever the two actions are. The
// actions are stored as given; FromConfig checks them beforehand.
std::shared_ptr<Router> Router::NewBuiltinRouter(const std::string& chineseAction,
                                                 const std::string& foreignAction,
                                                 std::shared_ptr<logger::Logger> log,
                                                 Resolver resolver) {
  std::shared_ptr<Router> r(new Router(std::move(log), std::move(resolver)));
  r->builtinMode_ = true;
  r->chineseAction_ = chineseAction;
  r->foreignAction_ = foreignAction;
  r->initChineseIPNetworks();
  r->log_->Info("内置路由器已启用 - 中国: %s, 国外: %s", chineseAction, foreignAction);
  return r;
}

std::shared_ptr<Router> Router::NewRuleRouter(std::vector<config::Rule> rules,
                                              std::shared_ptr<logger::Logger> log,
                                              Resolver resolver) {
  std::shared_ptr<Router> r(new Router(std::move(log), std::move(resolver)));
  r->rules_ = std::move(rules);
  // The domestic networks serve geoip rules here. compileIPNetworks reads rules_, so the rules
  // must already be in place.
  r->initChineseIPNetworks();
  r->compileIPNetworks();
  r->log_->Info("路由器已初始化，规则数: %d", r->rules_.size());
  return r;
}

// A routing_mode outranks the two actions: "all_proxy" with chinese_action "block" still proxies
// everything. Without a mode, an action that is not one of the three known words is replaced, for
// instance "skip" by "direct" for the domestic side. Outside builtin mode routing_mode is ignored
// and only a non-empty rule list makes a router.
std::shared_ptr<Router> FromConfig(const config::RoutingConfig& cfg,
                                   std::shared_ptr<logger::Logger> log, Resolver resolver) {
  if (cfg.builtin_mode) {
    if (!cfg.routing_mode.empty()) {
      return Router::NewBuiltinRouterWithMode(cfg.routing_mode, std::move(log),
                                              std::move(resolver));
    }
    std::string chinese = validAction(cfg.chinese_action) ? cfg.chinese_action : "direct";
    std::string foreign = validAction(cfg.foreign_action) ? cfg.foreign_action : "proxy";
    return Router::NewBuiltinRouter(chinese, foreign, std::move(log), std::move(resolver));
  }
  if (cfg.rules && !cfg.rules->empty()) {
    return Router::NewRuleRouter(*cfg.rules, std::move(log), std::move(resolver));
  }
  log->Info("未配置路由规则，将使用默认代理模式");
  return nullptr;
}

// Used when a host can be classified neither by name nor by address. It is the foreign side's
// action in the named modes: "direct" for china_proxy, otherwise "proxy". The strings are static
// so that a reference can be returned.
const std::string& Router::fallback() const {
  static const std::string direct(kDirect), proxy(kProxy);
  return builtinModeType_ == "china_proxy" ? direct : proxy;
}

bool Router::domestic(const fakedns::IP& ip) const {
  for (const auto& [text, net] : chineseIPNetworks_) {
    if (net.Contains(ip)) return true;
  }
  return false;
}

bool Router::MayResolve(const std::string& destination) const {
  const std::string host = hostOf(destination);
  if (builtinMode_) {
    // A host without a dot, or an address, is settled by routeBuiltin without a lookup.
    if (builtinModeType_ == "all_proxy" || !IsDomain(host)) return false;
    const std::string root = GetRootDomain(host);
    return !nameSets().domestic.count(root) && !nameSets().foreign.count(root);
  }
  if (fakedns::ParseIP(host)) return false;
  // Rules in order, as Route takes them: one that decides without addresses comes first, or a
  // geoip rule needs them.
  static const std::vector<std::string> kNone;
  for (const auto& rule : rules_) {
    if (rule.type != "geoip") {
      if (matchRule(rule, destination, kNone)) return false;
      continue;
    }
    const std::string root = GetRootDomain(host);
    const bool listed = IsDomain(host) && (nameSets().domestic.count(root) || nameSets().foreign.count(root));
    // A lookup is needed for an unlisted name, and also for a listed one when the rule's text is
    // neither "cn" nor "!cn", since the name lists answer only those two. Dotless names such as
    // "localhost" count as unlisted here, unlike in builtin mode.
    if (!listed || (rule.match != "cn" && rule.match != "!cn")) return true;
    if (matchGeoIP(rule.match, destination, kNone)) return false;
  }
  return false;
}

boost::asio::awaitable<RouteAction> Router::Route(std::string destination) const {
  std::vector<std::string> addrs;
  // With an empty resolver_ the decision runs as if the name had not resolved.
  if (resolver_ && MayResolve(destination)) {
    // At most one lookup per decision, and no lock is held while it runs.
    auto lookup = resolver_(hostOf(destination));
    addrs = co_await std::move(lookup);
  }
  co_return decide(destination, addrs);
}

// The first matching rule wins and its action is returned as written, even if it is not one of the
// known words. The shared lock is safe to take here because nothing in this call suspends.
RouteAction Router::decide(const std::string& destination, const std::vector<std::string>& addrs) const {
  std::shared_lock lock(mu_);
  if (builtinMode_) return routeBuiltin(destination, addrs);
  for (const auto& rule : rules_) {
    if (matchRule(rule, destination, addrs)) {
      log_->Debug("路由匹配: %s -> %s (规则: %s)", destination, rule.action, rule.match);
      return rule.action;
    }
  }
  log_->Debug("路由默认: %s -> proxy", destination);
  return std::string(kProxy);
}

// Goes from cheap to costly evidence: the name lists, then the resolved address, then fallback().
// The domestic list is asked first and would win for a root present in both.
RouteAction Router::routeBuiltin(const std::string& destination,
                                 const std::vector<std::string>& addrs) const {
  if (builtinModeType_ == "all_proxy") {
    log_->Debug("全部代理模式: %s -> proxy", destination);
    return std::string(kProxy);
  }
  const std::string host = hostOf(destination);
  if (IsDomain(host)) {
    const std::string root = GetRootDomain(host);
    if (nameSets().domestic.count(root)) {
      log_->Debug("内置路由 [中国域名]: %s -> %s", host, chineseAction_);
      return chineseAction_;
    }
    if (nameSets().foreign.count(root)) {
      log_->Debug("内置路由 [国外域名]: %s -> %s", host, foreignAction_);
      return foreignAction_;
    }
    auto ip = addrs.empty() ? std::nullopt : fakedns::ParseIP(addrs.front());
    if (!ip) {
      log_->Debug("内置路由 [域名解析失败]: %s -> %s", host, fallback());
      return fallback();
    }
    if (domestic(*ip)) {
      log_->Debug("内置路由 [域名->中国IP]: %s(%s) -> %s", host, addrs.front(), chineseAction_);
      return chineseAction_;
    }
    log_->Debug("内置路由 [域名->国外IP]: %s(%s) -> %s", host, addrs.front(), foreignAction_);
    return foreignAction_;
  }
  if (auto ip = fakedns::ParseIP(host)) {
    if (domestic(*ip)) {
      log_->Debug("内置路由 [中国IP]: %s -> %s", host, chineseAction_);
      return chineseAction_;
    }
    log_->Debug("内置路由 [国外IP]: %s -> %s", host, foreignAction_);
    return foreignAction_;
  }
  log_->Debug("内置路由 [无效地址]: %s -> %s", host, fallback());
  return fallback();
}

bool Router::matchRule(const config::Rule& rule, const std::string& destination,
                       const std::vector<std::string>& addrs) const {
  if (rule.type == "domain") return matchDomain(rule.match, destination);
  if (rule.type == "ip") return matchIP(rule.match, destination);
  if (rule.type == "geoip") return matchGeoIP(rule.match, destination, addrs);
  return false;
}

// Case-sensitive. "*.direct.example" is reduced to the suffix "direct.example", which matches
// "a.b.direct.example", the bare "direct.example" and also "notdirect.example", as no dot is
// required before it.
bool Router::matchDomain(const std::string& match, const std::string& destination) const {
  const std::string host = hostOf(destination);
  if (host == match) return true;
  if (match.size() >= 2 && match.compare(0, 2, "*.") == 0) {
    const std::string suffix = match.substr(2);
    // The size test must come first, or the subtraction below would wrap around for a host shorter
    // than the suffix.
    return host.size() >= suffix.size() &&
           host.compare(host.size() - suffix.size(), suffix.size(), suffix) == 0;
  }
  return false;
}

// Tests literal addresses only: a name does not match an "ip" rule even if it resolves into the
// network.
bool Router::matchIP(const std::string& match, const std::string& destination) const {
  auto ip = fakedns::ParseIP(hostOf(destination));
  if (!ip) return false;
  auto it = ipNetworks_.find(match);
  return it != ipNetworks_.end() && it->second.Contains(*ip);
}

bool Router::matchGeoIP(const std::string& match, const std::string& destination,
                        const std::vector<std::string>& addrs) const {
  const std::string host = hostOf(destination);
  if (IsDomain(host)) {
    const std::string root = GetRootDomain(host);
    const bool dom = nameSets().domestic.count(root) > 0;
    const bool fgn = nameSets().foreign.count(root) > 0;
    // A listed name is settled here without addresses, for or against: a domestic root matches
    // "cn" and fails "!cn". Unlisted names go on to the address test.
    if (match == "cn" && (dom || fgn)) return dom;
    if (match == "!cn" && (dom || fgn)) return fgn;
  }
  auto ip = fakedns::ParseIP(host);
  if (!ip) {
    if (!addrs.empty()) ip = fakedns::ParseIP(addrs.front());
    // Without an address neither "cn" nor "!cn" matches, so an unresolvable name falls through to
    // the rules after this one.
    if (!ip) {
      log_->Debug("无法解析域名: %s", host);
      return false;
    }
    log_->Debug("域名 %s 解析为IP: %s", host, addrs.front());
  }
  if (match == "cn") return domestic(*ip);
  if (match == "!cn") return !domestic(*ip);
  return false;
}

}  // namespace routing
