/*
 * Tests how back-end nodes are found: a list of addresses and IPs is read from a TXT record over
 * DNS-over-HTTPS, each IP is probed at its health path, and the quickest healthy one is chosen and
 * turned into JSON. DohResponder plays the resolver and FakeBackend the back end, both on loopback
 * addresses. Lookups take their resolver from the deployment settings, so a test overrides those
 * before it calls fetch_domain_items. Many error texts end in a library's own wording, so they are
 * compared by their beginning.
 */
#include <gtest/gtest.h>

#include "common/base64.h"
#include "encrypted_http/deployment.h"
#include "encrypted_http/discovery.h"
#include "encrypted_http/testing/peers.h"
#include "thread_refusal.h"

namespace {

using encrypted_http::SpeedTestResult;
using encrypted_http::testing::DohResponder;
using encrypted_http::testing::FakeBackend;
using encrypted_http::testing::shared_certdir;
using encrypted_http::testing::shared_key_text;
using nlohmann::json;

// The TXT data as a resolver shows a long record: two quoted strings joined by a blank.
std::string txt_of(const std::string& payload) {
  // Neither half is the whole payload, so a reader has to drop the quotes and the blank and join
  // the parts before decoding. For example "[]" encodes to W10= and is served as "W1" "0=".
  std::string b64 = common::base64::encode(payload);
  size_t half = b64.size() / 2;
  return "\"" + b64.substr(0, half) + "\" \"" + b64.substr(half) + "\"";
}

// Changes a copy of the current deployment, so fields other than the resolver host keep their
// values. The responder must already be listening, since its port goes into the host text.
void use_resolver(const DohResponder& doh) {
  auto d = encrypted_http::deployment();
  d.doh_host = "127.0.0.1:" + std::to_string(doh.port());
  encrypted_http::testing::override_deployment(d);
}

TEST(Discovery, LookupFaults) {
  DohResponder doh(shared_certdir(), json::object());
  use_resolver(doh);
  const json items = json::array({{{"i", "127.0.0.2"}, {"a", "https://a.test"}}, {{"a", "https://b.test"}, {"i", "1.2.3.4, 5.6.7.8"}}});
  // Each name stands for one way a lookup can end. In deep.test the nesting sits in a member that
  // no item uses: the list, the object and 128 inner arrays make 130 levels, over the parser's
  // bound.
  doh.set_answers({
      {"ok.test", {{"TXT", {txt_of(items.dump()), txt_of("[]")}}}},
      {"noanswer.test", {{"fault", "no-answer"}}},
      {"empty.test", {{"fault", "empty-answer"}}},
      {"down.test", {{"fault", "http:503"}}},
      {"garbled.test", {{"fault", "bad-json"}}},
      {"notb64.test", {{"TXT", {"\"@@@@\""}}}},
      {"notjson.test", {{"TXT", {txt_of("not json")}}}},
      {"notlist.test", {{"TXT", {txt_of(R"({"i":"1","a":"x"})")}}}},
      {"badentry.test", {{"TXT", {txt_of(R"([{"i":"1"}])")}}}},
      {"deep.test", {{"TXT", {txt_of(R"([{"i":"1","a":"x","n":)" + std::string(128, '[') + std::string(128, ']') + "}]")}}}},
  });
  auto ok = encrypted_http::fetch_domain_items("ok.test");
  ASSERT_TRUE(ok.ok()) << ok.error();
  ASSERT_EQ(ok->size(), 2u);  // only the first answer is read
  EXPECT_EQ((*ok)[1].a, "https://b.test");
  // The lookup hands the IP list on as one string; splitting it is left to find_fastest.
  EXPECT_EQ((*ok)[1].i, "1.2.3.4, 5.6.7.8");

  // A name the responder has no entry for, unknown.test, must read the same as a reply without
  // answers. In notb64.test the reported byte 64 is "@" and its offset is 0, so the quotes are
  // gone before decoding starts.
  const std::pair<std::string, std::string> faults[] = {
      {"noanswer.test", "DoH响应中没有Answer"},
      {"unknown.test", "DoH响应中没有Answer"},
      {"empty.test", "未找到TXT记录"},
      {"down.test", "DoH请求返回错误状态: 503 Service Unavailable"},
      {"garbled.test", "解析DoH响应失败: "},
      {"notb64.test", "Base64解码失败: Invalid byte 64, offset 0."},
      {"notjson.test", "解析域名配置失败: "},
      {"notlist.test", "解析域名配置失败: invalid type: map, expected a sequence"},
      {"badentry.test", "解析域名配置失败: missing field `a`"},
      {"deep.test", "解析域名配置失败: recursion limit exceeded"},
  };
  for (const auto& [name, error] : faults) {
    auto r = encrypted_http::fetch_domain_items(name);
    ASSERT_FALSE(r.ok()) << name;
    // rfind with position 0 can match only at the very start, which makes this a "starts with"
    // check.
    EXPECT_EQ(r.error().rfind(error, 0), 0u) << name << ": " << r.error();
  }

  // Nothing is expected to listen on port 1, so the connection itself fails and there is no HTTP
  // status to report. The name that worked before is used again, so the resolver host is the only
  // difference.
  auto d = encrypted_http::deployment();
  d.doh_host = "127.0.0.1:1";
  encrypted_http::testing::override_deployment(d);
  auto refused = encrypted_http::fetch_domain_items("ok.test");
  ASSERT_FALSE(refused.ok());
  EXPECT_EQ(refused.error().rfind("DoH请求失败: ", 0), 0u) << refused.error();
}

TEST(Discovery, ProbeOutcomes) {
  // Replies are keyed by listener address, so the IP given to the probe picks the case while the
  // URL stays the same.
  json health = {{"127.0.0.3", {{"body", R"({"message":"ok"})"}}},
                 {"127.0.0.4", {{"status", 204}}},
                 {"127.0.0.5", {{"header_delay", 5}}},
                 {"127.0.0.6", {{"body", R"({"message":"down","status":"ok"})"}}},
                 {"127.0.0.7", {{"body", R"({"status":"ok"})"}}},
                 {"127.0.0.8", {{"body", "not json"}}},
                 {"127.0.0.2", {{"body_hex", "7b226d657373616765223a226f6bff227d"}}}};
  FakeBackend backend(shared_certdir(), {{"key", shared_key_text()}, {"health", health}},
                      {"127.0.0.2", "127.0.0.3", "127.0.0.4", "127.0.0.5", "127.0.0.6", "127.0.0.7", "127.0.0.8"});
  const std::string addr = "https://backend.test:" + std::to_string(backend.port());
  const auto probe = std::chrono::milliseconds(1000);
  const struct {
    std::string address, ip;
    bool success;
    std::string error;  // prefix
    // Set only where the time is exact: a timeout reports the limit itself, 1000, and an endpoint
    // refused before anything is sent reports 0. Other durations depend on the machine and are not
    // compared.
    std::optional<int64_t> duration;
  } cases[] = {
      {addr + "//", "127.0.0.3", true, "", std::nullopt},
      {addr, "127.0.0.4", false, "HTTP状态码: 204 No Content", std::nullopt},
      {addr, "127.0.0.5", false, "请求超时", 1000},
      {addr, "127.0.0.6", false, "健康检查失败: message=down", std::nullopt},
      {addr, "127.0.0.7", false, "JSON解析失败: missing field `message`", std::nullopt},
      {addr, "127.0.0.8", false, "JSON解析失败: ", std::nullopt},
      // A body that is no UTF-8 is read with replacement: the probe fails on the message.
      {addr, "127.0.0.2", false, "健康检查失败: message=ok\xEF\xBF\xBD", std::nullopt},
      {addr, "127.0.0.9", false, "请求失败: ", std::nullopt},
      {addr, "::1", false, "解析地址失败: invalid socket address syntax", 0},
      {"http://backend.test:" + std::to_string(backend.port()), "127.0.0.3", false,
       "请求失败: 仅支持 https 地址", 0},
      {"HTTPS://backend.test:" + std::to_string(backend.port()), "127.0.0.3", true, "", std::nullopt},
  };
  for (const auto& c : cases) {
    SpeedTestResult r = encrypted_http::test_endpoint(c.address, c.ip, probe);
    // The address comes back as it was given, with the "//" of the first case still on it;
    // trimming concerns only the requested URL.
    EXPECT_EQ(r.address, c.address);
    EXPECT_EQ(r.ip, c.ip);
    EXPECT_EQ(r.success, c.success) << c.ip << ": " << r.error.value_or("");
    if (c.error.empty()) {
      // gtest evaluates the streamed text only when the check fails, so *r.error is read only if
      // there is an error.
      EXPECT_FALSE(r.error) << *r.error;
    } else {
      ASSERT_TRUE(r.error) << c.ip;
      EXPECT_EQ(r.error->rfind(c.error, 0), 0u) << c.ip << ": " << *r.error;
    }
    if (c.duration) {
      EXPECT_EQ(r.duration_ms, *c.duration) << c.ip;
    }
  }
  // The trailing "/" is removed before "/health" is appended.
  bool probed_health = false;
  // Takes log entries until the wanted one turns up. Eight of the cases name a listener over
  // https, so twelve turns are enough to get through the log.
  for (int i = 0; i < 12 && !probed_health; ++i) {
    auto logged = backend.next_request();
    if (logged.is_null()) break;
    probed_health = logged["listener"] == "127.0.0.3" && logged["path"] == "/health";
  }
  EXPECT_TRUE(probed_health);

  // Health replies are read with the nesting bound, also inside members that are skipped; a
  // body of 150,000 levels (300 KB) fails the probe, not the process.
  auto nested = [](std::size_t levels) { return std::string(levels, '[') + std::string(levels, ']'); };
  // The bound counts the enclosing object too: 127 arrays inside it make 128 levels and pass, 128
  // arrays make 129 and fail. The last body has no object at all and must fail on depth before its
  // type matters. An empty error means the probe succeeds.
  const std::pair<std::string, std::string> deep[] = {
      {R"({"message":"ok","x":)" + nested(127) + "}", ""},
      {R"({"message":"ok","x":)" + nested(128) + "}", "JSON解析失败: recursion limit exceeded"},
      {nested(150000), "JSON解析失败: recursion limit exceeded"},
  };
  for (const auto& [body, error] : deep) {
    // The reply is swapped on the running back end, so the port inside addr stays right.
    backend.set_config({{"key", shared_key_text()}, {"health", {{"127.0.0.3", {{"body", body}}}}}});
    SpeedTestResult r = encrypted_http::test_endpoint(addr, "127.0.0.3", probe);
    // The body is cut to 40 characters so that a failure does not print 300 KB.
    EXPECT_EQ(r.success, error.empty()) << body.substr(0, 40);
    EXPECT_EQ(r.error.value_or(""), error) << body.substr(0, 40);
  }
}

TEST(Discovery, ProbesEveryListedIpInListOrder) {
  FakeBackend backend(shared_certdir(), {{"key", shared_key_text()}, {"health", {{"127.0.0.4", {{"status", 500}}}}}},
                      {"127.0.0.2", "127.0.0.3", "127.0.0.4"});
  const std::string a = "https://backend.test:" + std::to_string(backend.port());
  std::vector<encrypted_http::DomainItem> items = {
      {" 127.0.0.4 ,, 127.0.0.2\t", a}, {" , ,", a + "/x"}, {"127.0.0.3", a}};
  auto found = encrypted_http::find_fastest(items, std::chrono::milliseconds(3000));
  ASSERT_EQ(found.results.size(), 3u);
  EXPECT_EQ(found.results[0].ip, "127.0.0.4");
  EXPECT_FALSE(found.results[0].success);
  EXPECT_EQ(found.results[1].ip, "127.0.0.2");
  EXPECT_EQ(found.results[2].ip, "127.0.0.3");
  EXPECT_TRUE(found.results[1].success && found.results[2].success);
  ASSERT_TRUE(found.fastest);
  // Which of the two healthy nodes wins depends on timing, so the test only rules out the one that
  // answered 500.
  EXPECT_NE(found.fastest->ip, "127.0.0.4");
}

// A probe whose thread the system refuses gives no result; the probes that started are awaited
// and the run goes on (a long list from outside must not end the process).
TEST(Discovery, ProbesWithoutAThreadGiveNoResult) {
  FakeBackend backend(shared_certdir(), {{"key", shared_key_text()}}, {"127.0.0.2", "127.0.0.3", "127.0.0.4"});
  const std::string a = "https://backend.test:" + std::to_string(backend.port());
  const std::vector<encrypted_http::DomainItem> items = {{"127.0.0.2, 127.0.0.3", a}, {"127.0.0.4", a}};
  const struct {
    int threads;
    std::vector<std::string> probed;
  } cases[] = {{0, {}}, {1, {"127.0.0.2"}}, {2, {"127.0.0.2", "127.0.0.3"}}, {3, {"127.0.0.2", "127.0.0.3", "127.0.0.4"}}};
  for (const auto& c : cases) {
    encrypted_http::FastestSearch found;
    {
      testpeer::RefuseThreads refuse(c.threads);
      found = encrypted_http::find_fastest(items, std::chrono::milliseconds(3000));
      // The count also shows that the search does not stop at the first refusal: with no thread
      // allowed, all three probes are still attempted.
      EXPECT_EQ(refuse.refused(), 3 - c.threads);
    }
    std::vector<std::string> probed;
    for (const auto& r : found.results) {
      EXPECT_TRUE(r.success) << r.ip << ": " << r.error.value_or("");
      probed.push_back(r.ip);
    }
    EXPECT_EQ(probed, c.probed);
    EXPECT_EQ(found.fastest.has_value(), !c.probed.empty());
  }
}

TEST(Discovery, FastestIsTheQuickestHealthyAndTheEarlierOfEqualTimes) {
  auto r = [](std::string ip, int64_t ms, bool ok) { return SpeedTestResult{"a", ip, ms, ok, std::nullopt}; };
  // A failed probe must not win however short its time, as with 1 ms against 10 ms. At 30, 10 and
  // 10 ms the second result wins because it stands before its equal.
  const struct {
    std::vector<SpeedTestResult> results;
    std::optional<std::string> ip;
  } cases[] = {
      {{}, std::nullopt},
      {{r("1", 5, false), r("2", 9, false)}, std::nullopt},
      {{r("1", 30, true), r("2", 10, true), r("3", 10, true)}, "2"},
      {{r("1", 1, false), r("2", 10, true), r("3", 11, true)}, "2"},
      {{r("1", 0, false), r("2", 7, true)}, "2"},
  };
  for (const auto& c : cases) {
    auto f = encrypted_http::choose_fastest(c.results);
    EXPECT_EQ(f ? std::optional<std::string>(f->ip) : std::nullopt, c.ip);
  }
}

// The whole text is compared, which works because nlohmann::json keeps object members sorted by
// name. An optional that is not set is left out rather than written as null: "fastest" in the
// first record, "error" in the second.
TEST(Discovery, RecordsAsThePageReceivesThem) {
  encrypted_http::DomainSpeedTestResponse none{{{"https://a", "1.2.3.4", 0, false, "e"}}, std::nullopt};
  EXPECT_EQ(encrypted_http::to_json(none).dump(),
            R"({"results":[{"address":"https://a","duration_ms":0,"error":"e","ip":"1.2.3.4","success":false}]})");
  encrypted_http::DomainSpeedTestResponse one{{{"https://a", "1.2.3.4", 12, true, std::nullopt}},
                                              encrypted_http::FastestResult{"https://a", "1.2.3.4"}};
  EXPECT_EQ(encrypted_http::to_json(one).dump(),
            R"({"fastest":{"address":"https://a","ip":"1.2.3.4"},"results":[{"address":"https://a","duration_ms":12,"ip":"1.2.3.4","success":true}]})");
}

}  // namespace
