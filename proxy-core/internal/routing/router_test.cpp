#include "internal/routing/router.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <functional>
#include <set>
#include <thread>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/use_future.hpp>

#include "internal/resolve/fake_lookup.h"

namespace routing {
namespace {

// The logger and the resolver both capture this, so a fixture must stay where it was built and
// outlive the routers that use it.
struct Fixture {
  std::vector<std::string> lines;
  std::vector<std::string> resolved;
  std::shared_ptr<logger::Logger> log = std::make_shared<logger::Logger>(
      logger::DEBUG, [] { return std::chrono::system_clock::time_point{}; },
      [this](std::string_view l) { lines.emplace_back(l); }, true);
  // Records each host before answering, so resolved shows whether a lookup took place. The first
  // host has a domestic address followed by a foreign one, which proves that only the first
  // counts. Unknown hosts get an empty list, the sign for "cannot be resolved". The router holds a
  // copy of this closure, which keeps the capture alive while the coroutine runs.
  Resolver resolver = [this](std::string host) -> boost::asio::awaitable<std::vector<std::string>> {
    resolved.push_back(host);
    if (host == "cn-host.example") co_return std::vector<std::string>{"114.114.114.114", "8.8.8.8"};
    if (host == "far-host.example") co_return std::vector<std::string>{"8.8.4.4"};
    if (host == "v6-host.example") co_return std::vector<std::string>{"2001:db8::1"};
    co_return std::vector<std::string>{};
  };
  bool logged(std::string_view text) const {
    return std::any_of(lines.begin(), lines.end(),
                       [&](const std::string& l) { return l.find(text) != std::string::npos; });
  }
};

// Runs one decision on its own io_context. run() returns once the coroutine has finished, so get()
// does not block, and it rethrows whatever the coroutine threw.
std::string route(const std::shared_ptr<Router>& r, const std::string& destination) {
  boost::asio::io_context io;
  auto f = boost::asio::co_spawn(io, r->Route(destination), boost::asio::use_future);
  io.run();
  return f.get();
}

TEST(BuiltinListsTest, Shapes) {
  // One set for both lists, so a name repeated within a list and a name present in both fail
  // alike.
  std::set<std::string> all;
  for (const auto* list : {&DomesticRootNames(), &ForeignRootNames()}) {
    for (const auto& n : *list) {
      // Lookups use the two-label result of GetRootDomain, so an entry with any other number of
      // labels could not be found.
      EXPECT_EQ(std::count(n.begin(), n.end(), '.'), 1) << n;
      EXPECT_EQ(GetRootDomain("www." + n), n) << n;
      EXPECT_TRUE(all.insert(n).second) << "duplicate " << n;
    }
  }
  // The exact sizes catch an accidental loss or addition; a deliberate change to the lists has to
  // update them.
  EXPECT_EQ(DomesticRootNames().size(), 53u);
  EXPECT_EQ(ForeignRootNames().size(), 55u);
  EXPECT_EQ(DomesticNetworks().size(), 43u);
}

TEST(RouterTest, ModeTable) {
  // The same destination appears under several modes to show what differs: "nowhere.example"
  // cannot be resolved and takes the fallback, "proxy" in foreign_direct but "direct" in
  // china_proxy. The "whatever" rows show an unknown mode acting like foreign_direct.
  struct Case {
    const char* mode;
    const char* destination;
    const char* want;
  } cases[] = {
      {"all_proxy", "www.baidu.com", "proxy"},
      {"all_proxy", "114.1.1.1", "proxy"},
      {"foreign_direct", "www.baidu.com", "direct"},
      {"foreign_direct", "api.github.com", "proxy"},
      {"foreign_direct", "cn-host.example", "direct"},
      {"foreign_direct", "far-host.example", "proxy"},
      {"foreign_direct", "nowhere.example", "proxy"},
      {"foreign_direct", "v6-host.example", "proxy"},
      {"foreign_direct", "1.2.3.4", "direct"},
      {"foreign_direct", "8.8.8.8", "proxy"},
      {"foreign_direct", "2001:db8::1", "proxy"},  // cut at the first colon: invalid
      {"foreign_direct", "localhost", "proxy"},
      {"china_proxy", "www.baidu.com", "proxy"},
      {"china_proxy", "www.google.com", "direct"},
      {"china_proxy", "nowhere.example", "direct"},
      {"china_proxy", "2001:db8::1", "direct"},
      {"china_proxy", "223.5.5.5", "proxy"},
      {"whatever", "www.baidu.com", "direct"},
      {"whatever", "www.google.com", "proxy"},
  };
  for (const auto& c : cases) {
    // A new fixture and router for each row keep log lines and recorded lookups from carrying
    // over.
    Fixture f;
    auto r = Router::NewBuiltinRouterWithMode(c.mode, f.log, f.resolver);
    EXPECT_EQ(route(r, c.destination), c.want) << c.mode << " " << c.destination;
  }
}

TEST(RouterTest, AllProxyResolvesNothingAndModesAreLogged) {
  Fixture f;
  auto r = Router::NewBuiltinRouterWithMode("all_proxy", f.log, f.resolver);
  route(r, "nowhere.example");
  // The host is unlisted and would need a lookup in the other modes, so an empty record shows that
  // all_proxy answers before the resolver is considered.
  EXPECT_TRUE(f.resolved.empty());
  EXPECT_TRUE(f.logged("内置路由模式已启用: all_proxy - 全部流量代理"));
  EXPECT_TRUE(f.logged("全部代理模式: nowhere.example -> proxy"));

  Fixture g;
  auto other = Router::NewBuiltinRouterWithMode("odd", g.log, g.resolver);
  // The unknown name "odd" is not kept: the router reports the mode it acts by, while the log line
  // carries the separate default description.
  EXPECT_EQ(other->Mode(), "foreign_direct");
  EXPECT_TRUE(g.logged("内置路由模式已启用: foreign_direct - 默认模式: 中国直连，国外代理"));
  route(other, "cn-host.example");
  // The logged address is the first of the two that the resolver returned, the one the decision
  // was based on.
  EXPECT_TRUE(g.logged("内置路由 [域名->中国IP]: cn-host.example(114.114.114.114) -> direct"));
}

TEST(RouterTest, FromConfigCases) {
  // Fields left out of a designated initializer keep the defaults of RoutingConfig. The first row
  // shows routing_mode overriding "block"; the second shows "skip" being replaced by "direct". In
  // the last two rows no router is made, once with an empty rule list and once with nothing set.
  struct Case {
    config::RoutingConfig cfg;
    bool made;
    std::string chinese, foreign, mode;
  } cases[] = {
      {{.builtin_mode = true, .routing_mode = "all_proxy", .chinese_action = "block"}, true,
       "proxy", "proxy", "all_proxy"},
      {{.builtin_mode = true, .chinese_action = "skip"}, true, "direct", "proxy", ""},
      {{.builtin_mode = true, .chinese_action = "block", .foreign_action = "direct"}, true,
       "block", "direct", ""},
      {{.builtin_mode = true, .foreign_action = ""}, true, "direct", "proxy", ""},
      {{.builtin_mode = false, .routing_mode = "all_proxy", .rules = std::vector<config::Rule>{}},
       false, "", "", ""},
      {{}, false, "", "", ""},
  };
  for (const auto& c : cases) {
    Fixture f;
    auto r = FromConfig(c.cfg, f.log, f.resolver);
    ASSERT_EQ(r != nullptr, c.made);
    // A null router is an expected result, so the row ends after checking the log; the calls below
    // need an object.
    if (!r) {
      EXPECT_TRUE(f.logged("未配置路由规则，将使用默认代理模式"));
      continue;
    }
    EXPECT_EQ(r->ChineseAction(), c.chinese);
    EXPECT_EQ(r->ForeignAction(), c.foreign);
    EXPECT_EQ(r->Mode(), c.mode);
  }
  // A router from actions falls back to "proxy".
  Fixture f;
  // Both actions are "direct", so a result of "proxy" can come only from the fallback and not from
  // either side's action.
  auto r = FromConfig({.builtin_mode = true, .chinese_action = "direct",
                       .foreign_action = "direct"}, f.log, f.resolver);
  EXPECT_EQ(route(r, "nowhere.example"), "proxy");
  EXPECT_TRUE(f.logged("内置路由器已启用 - 中国: direct, 国外: direct"));
}

TEST(RouterTest, Rules) {
  Fixture f;
  config::RoutingConfig cfg;
  cfg.builtin_mode = false;
  cfg.routing_mode = "all_proxy";  // ignored without builtin_mode
  // The order is part of the test. A domestic address stops at the "cn" rule, and "!cn" stands
  // last to catch resolved foreign hosts. "odd.example" lies behind the "cn" rule, so it is looked
  // up first, fails there for want of an address, and then matches by name.
  cfg.rules = std::vector<config::Rule>{
      {"domain", "blocked.example", "block"},
      {"domain", "*.direct.example", "direct"},
      {"ip", "10.0.0.0/8", "direct"},
      {"ip", "192.0.2.7", "block"},  // no prefix length: never matches
      {"ip", "2001:db8::/32", "block"},
      {"geoip", "cn", "direct"},
      {"unknown", "anything", "block"},
      {"domain", "odd.example", "weird"},
      {"geoip", "!cn", "block"},
  };
  auto r = FromConfig(cfg, f.log, f.resolver);
  ASSERT_TRUE(r);
  // The count covers all configured rules, including the unparsable network and the unknown type,
  // which stay in the list without matching.
  EXPECT_TRUE(f.logged("路由器已初始化，规则数: 9"));
  EXPECT_TRUE(f.logged("无效的IP网络格式: 192.0.2.7"));
  struct Case {
    const char* destination;
    const char* want;
  } cases[] = {
      {"blocked.example", "block"},
      {"Blocked.example", "proxy"},        // case-sensitive; unresolvable, so no geoip match
      {"direct.example", "direct"},
      {"a.b.direct.example", "direct"},
      {"notdirect.example", "direct"},     // plain suffix match, no dot needed
      {"10.1.2.3", "direct"},
      {"192.0.2.7", "block"},              // not by its ip rule: by geoip !cn
      {"www.baidu.com", "direct"},
      {"cn-host.example", "direct"},
      {"far-host.example", "block"},
      {"odd.example", "weird"},
      {"nowhere.example", "proxy"},
      {"2001:db8::1", "proxy"},            // cut at the first colon, matches nothing
  };
  for (const auto& c : cases) EXPECT_EQ(route(r, c.destination), c.want) << c.destination;
  EXPECT_TRUE(f.logged("路由匹配: blocked.example -> block (规则: blocked.example)"));
  EXPECT_TRUE(f.logged("路由默认: nowhere.example -> proxy"));
}

TEST(RouterTest, GeoIPNameSetsDecideWithoutResolving) {
  Fixture f;
  auto r = Router::NewRuleRouter({{"geoip", "!cn", "block"}}, f.log, f.resolver);
  EXPECT_EQ(route(r, "www.google.com"), "block");
  // A domestic name fails "!cn" by the list alone; with no further rule the default "proxy"
  // applies.
  EXPECT_EQ(route(r, "www.baidu.com"), "proxy");
  EXPECT_TRUE(f.resolved.empty());
  // A literal address needs no lookup either; it is tested directly against the domestic networks.
  EXPECT_EQ(route(r, "8.8.8.8"), "block");
}

// A decision asks the resolver only when the addresses can change it, at most once, and
// MayResolve says so beforehand.
TEST(RouterTest, LookupOnlyWhenTheDecisionNeedsIt) {
  struct Case {
    // Each row holds a factory instead of a finished router, because the logger and resolver come
    // from the fixture made for that row.
    std::function<std::shared_ptr<Router>(std::shared_ptr<logger::Logger>, Resolver)> make;
    const char* destination;
    bool resolves;
  };
  auto mode = [](const char* m) {
    return [m](auto log, Resolver res) { return Router::NewBuiltinRouterWithMode(m, log, res); };
  };
  // The returned lambda outlives the parameter, so it keeps its own copy of the rules and passes a
  // fresh copy on each call.
  auto rules = [](std::vector<config::Rule> rs) {
    return [rs](auto log, Resolver res) { return Router::NewRuleRouter(rs, log, res); };
  };
  // For "x.example" the domain rule decides before the geoip rule is reached, so no lookup is due;
  // "y.example" gets past it and needs one.
  const std::vector<config::Rule> domainFirst = {{"domain", "x.example", "block"}, {"geoip", "cn", "direct"}};
  Case cases[] = {
      {mode("all_proxy"), "nowhere.example", false},
      {mode("foreign_direct"), "nowhere.example", true},
      {mode("foreign_direct"), "www.baidu.com", false},
      {mode("china_proxy"), "8.8.8.8", false},
      {mode("foreign_direct"), "localhost", false},
      {rules({{"geoip", "cn", "direct"}}), "nowhere.example", true},
      {rules({{"geoip", "cn", "direct"}}), "www.baidu.com", false},
      {rules({{"geoip", "us", "direct"}}), "www.baidu.com", true},
      {rules({{"geoip", "cn", "direct"}}), "1.2.3.4", false},
      {rules({{"domain", "x.example", "block"}}), "nowhere.example", false},
      {rules(domainFirst), "x.example", false},
      {rules(domainFirst), "y.example", true},
  };
  for (auto& c : cases) {
    Fixture f;
    auto r = c.make(f.log, f.resolver);
    // The prediction is checked before Route runs and the recorded lookups after it, so the two
    // must agree with each other as well as with the table. The "us" row expects a lookup even for
    // a listed name, because the lists answer only "cn" and "!cn".
    EXPECT_EQ(r->MayResolve(c.destination), c.resolves) << c.destination;
    route(r, c.destination);
    EXPECT_EQ(f.resolved.empty(), !c.resolves) << c.destination;
  }
}

// Decisions that need the system's resolver do not wait for each other, and each resumes on
// the executor that asked: none of 16 lookups is answered before all have started.
TEST(RouterTest, ResolvingDecisionsRunConcurrently) {
  constexpr int kDecisions = 16;
  // The gate opens at 16 started lookups, so decisions that waited for one another would keep it
  // shut. The domestic address makes each answered decision "direct".
  resolve::GatedLookup gate(
      [](const std::string&) { return resolve::Answer{{boost::asio::ip::make_address("114.114.114.114")}, {}}; },
      kDecisions);
  // This changes the service shared by the whole process, not just this router, so it has to be
  // undone below.
  resolve::Default().SetLookup(gate.Func());
  Fixture f;
  auto r = Router::NewBuiltinRouterWithMode("foreign_direct", f.log, SystemResolver());
  boost::asio::io_context io;
  const auto ioThread = std::this_thread::get_id();
  // Plain integers are enough: the coroutines are spawned on io, and only this thread runs it.
  int direct = 0, onCaller = 0;
  for (int i = 0; i < kDecisions; ++i) {
    // i is captured by value because the coroutines start only in io.run(), after the loop has
    // ended. It gives each decision a different, unlisted host, so each one needs a lookup of its
    // own.
    boost::asio::co_spawn(io, [&, i]() -> boost::asio::awaitable<void> {
      const std::string action = co_await r->Route("unlisted-" + std::to_string(i) + ".example");
      direct += action == "direct";
      onCaller += std::this_thread::get_id() == ioThread;
    }, boost::asio::detached);
  }
  io.run();
  // gate is a local variable, so the shared service must let go of its function before the test
  // returns.
  resolve::Default().SetLookup(nullptr);
  EXPECT_EQ(direct, kDecisions);
  EXPECT_EQ(onCaller, kDecisions);
}

TEST(RouterTest, Helpers) {
  struct Case {
    const char* in;
    const char* root;
    bool domain;
  } cases[] = {
      {"www.example.com", "example.com", true}, {"example.com", "example.com", true},
      {"com", "com", false},                    {"a.b.", "b.", true},
      {"news.bbc.co.uk", "co.uk", true},        {"1.2.3.4", "3.4", false},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(GetRootDomain(c.in), c.root) << c.in;
    EXPECT_EQ(IsDomain(c.in), c.domain) << c.in;
  }
}

}  // namespace
}  // namespace routing
