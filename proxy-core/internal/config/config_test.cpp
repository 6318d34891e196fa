/*
 * Table-driven checks of how JSON text becomes a Config and how the raw fakedns member becomes a
 * FakeDNSConfig. The two steps are separate: DecodeText keeps fakedns as unparsed text, and
 * ParseFakeDNSConfig later interprets such text. The first step is strict, refusing a wrongly
 * typed member and leaving the target untouched, while the second returns a usable configuration
 * for every input tried here. Absent, null, zero and empty values are told apart throughout,
 * because they lead to different results.
 */
#include "internal/config/config.h"

#include <gtest/gtest.h>

#include <functional>

namespace {

using config::Config;

// Each row is decoded into its own Config. Accepted rows then run their check on it, and refused
// rows are only tested for leaving the target as it was.
TEST(ConfigDecode, DocumentTable) {
  struct Row {
    const char* name;
    // An owning string, because the deep-nesting row joins its text at run time: 50000 opening and
    // 50000 closing brackets around nothing.
    std::string doc;
    bool ok;
    // Left null in refused rows, where there is no decoded result to look at.
    std::function<void(const Config&)> check;
  };
  const Row rows[] = {
      {"desktop document", R"({"log_level":"info","client":{"socks5_port":5080,"server_addr":"a.example:443",
        "token":"t","protocol":"ws","ws_path":"/p","ws_ip":"1.2.3.4","ws_tls":true,"enable_udp":true,
        "speed_limit":10,"encrypt":true,"fakedns":true,"routing":{"builtin_mode":true,"routing_mode":"smart",
        "chinese_action":"direct","foreign_action":"proxy","rules":[{"type":"domain","match":"x.cn","action":"block"}]}}})",
       true,
       [](const Config& c) {
         EXPECT_EQ(c.log_level, "info");
         EXPECT_EQ(c.client.socks5_port, 5080);
         EXPECT_EQ(c.client.server_addr, "a.example:443");
         EXPECT_EQ(c.client.token, "t");
         EXPECT_EQ(c.client.protocol, "ws");
         EXPECT_EQ(c.client.ws_path, "/p");
         EXPECT_EQ(c.client.ws_ip, "1.2.3.4");
         EXPECT_TRUE(c.client.ws_tls);
         EXPECT_TRUE(c.client.enable_udp);
         EXPECT_EQ(c.client.speed_limit, 10u);
         // The member was the JSON boolean true, yet it is held as the four characters of its
         // source text, so a boolean and an object fit the same field.
         EXPECT_EQ(c.client.fakedns, "true");
         EXPECT_TRUE(c.client.routing.builtin_mode);
         EXPECT_EQ(c.client.routing.routing_mode, "smart");
         EXPECT_EQ(c.client.routing.chinese_action, "direct");
         EXPECT_EQ(c.client.routing.foreign_action, "proxy");
         // ASSERT leaves the lambda here when rules is missing, which keeps the dereferences below
         // from touching an empty optional.
         ASSERT_TRUE(c.client.routing.rules.has_value());
         ASSERT_EQ(c.client.routing.rules->size(), 1u);
         EXPECT_EQ((*c.client.routing.rules)[0].type, "domain");
         EXPECT_EQ((*c.client.routing.rules)[0].match, "x.cn");
         EXPECT_EQ((*c.client.routing.rules)[0].action, "block");
       }},
      {"null document", "null", true,
       [](const Config& c) {
         EXPECT_EQ(c.log_level, "");
         EXPECT_EQ(c.client.socks5_port, 0);
         // No value at all means the member was absent; an explicit null inside client gives the
         // text "null" instead, as a later row shows.
         EXPECT_FALSE(c.client.fakedns.has_value());
         EXPECT_FALSE(c.client.routing.rules.has_value());
       }},
      {"null members count as absent",
       R"({"log_level":null,"client":{"socks5_port":null,"server_addr":null,"ws_tls":null,"speed_limit":null,
         "routing":{"rules":null,"builtin_mode":null}}})",
       true,
       [](const Config& c) {
         // A null for a typed member is accepted and reads as the zero value: 0 for the port,
         // false for the flag, no value for the rules.
         EXPECT_EQ(c.client.socks5_port, 0);
         EXPECT_FALSE(c.client.ws_tls);
         EXPECT_FALSE(c.client.routing.rules.has_value());
       }},
      {"null client and routing", R"({"client":null})", true, [](const Config&) {}},
      {"fakedns null is kept raw", R"({"client":{"fakedns":null}})", true,
       [](const Config& c) { EXPECT_EQ(c.client.fakedns, "null"); }},
      {"fakedns object kept in member order", R"({"client":{"fakedns":{"ttl":60, "enabled":true}}})", true,
       [](const Config& c) { EXPECT_EQ(c.client.fakedns, R"({"ttl":60,"enabled":true})"); }},
      {"fakedns numbers and escapes as written",
       "{\"client\":{\"fakedns\" : { \"ttl\" : 1e2 ,\n \"n\": 123456789012345678901234567890, \"s\": \"\\u0041<b>\" }}}", true,
       [](const Config& c) {
         EXPECT_EQ(c.client.fakedns, R"({"ttl":1e2,"n":123456789012345678901234567890,"s":"\u0041\u003cb\u003e"})");
       }},
      {"fakedns nested past the bound", "{\"client\":{\"fakedns\":" + std::string(50000, '[') +
       std::string(50000, ']') + ",\"token\":\"t\"}}", false, nullptr},
      {"empty rules differ from absent", R"({"client":{"routing":{"rules":[]}}})", true,
       [](const Config& c) {
         // An empty array must stay a present but empty list, so that code reading the config can
         // tell "no rules" from "rules not given".
         ASSERT_TRUE(c.client.routing.rules.has_value());
         EXPECT_TRUE(c.client.routing.rules->empty());
       }},
      {"negative signed members pass", R"({"client":{"socks5_port":-1}})", true,
       [](const Config& c) { EXPECT_EQ(c.client.socks5_port, -1); }},
      {"speed_limit 0", R"({"client":{"speed_limit":0}})", true,
       [](const Config& c) { EXPECT_EQ(c.client.speed_limit, 0u); }},
      {"negative speed_limit", R"({"client":{"speed_limit":-1}})", false, nullptr},
      {"speed_limit as text", R"({"client":{"speed_limit":"10"}})", false, nullptr},
      {"fractional port", R"({"client":{"socks5_port":5080.5}})", false, nullptr},
      {"whole-valued float port", R"({"client":{"socks5_port":5080.0}})", false, nullptr},
      {"port as text", R"({"client":{"socks5_port":"5080"}})", false, nullptr},
      {"object where text belongs", R"({"client":{"server_addr":{}}})", false, nullptr},
      {"number where boolean belongs", R"({"client":{"enable_udp":1}})", false, nullptr},
      {"log_level wrong type", R"({"log_level":1})", false, nullptr},
      {"client not an object", R"({"client":"x"})", false, nullptr},
      {"document not an object", R"([1,2])", false, nullptr},
      {"rules not an array", R"({"client":{"routing":{"rules":{}}}})", false, nullptr},
      {"rule member wrong type", R"({"client":{"routing":{"rules":[{"type":1}]}}})", false, nullptr},
      {"empty text", "", false, nullptr},
      {"malformed", R"({"client":)", false, nullptr},
  };
  for (const Row& r : rows) {
    Config c;
    // The mark serves both outcomes: an accepted document without log_level, such as "null", must
    // replace it with an empty string, while a refused one must leave it standing.
    c.log_level = "sentinel";
    auto err = config::DecodeText(r.doc, c);
    EXPECT_EQ(!err.has_value(), r.ok) << r.name << ": " << err.value_or("");
    // Calling an empty std::function throws, and a row that failed to decode unexpectedly has
    // nothing worth checking, so both cases are skipped and the loop goes on.
    if (r.ok && !err && r.check) {
      SCOPED_TRACE(r.name);
      r.check(c);
    }
    if (!r.ok) {
      EXPECT_EQ(c.log_level, "sentinel") << r.name << ": a refused document changes nothing";
    }
  }
}

// Pins the exact wording, including the path to the offending member.
TEST(ConfigDecode, ErrorTextNamesTheMember) {
  Config c;
  // A refused number is quoted with its value, and the path joins member names with dots.
  EXPECT_EQ(config::DecodeText(R"({"client":{"speed_limit":-1}})", c),
            "cannot read number -1 into field client.speed_limit of type unsigned integer");
  // Array positions count from 0: the empty first rule is accepted, so the error names rules[1].
  // For an array only the kind is given, not its content.
  EXPECT_EQ(config::DecodeText(R"({"client":{"routing":{"rules":[{},{"match":[]}]}}})", c),
            "cannot read array into field client.routing.rules[1].match of type string");
}

// Fixes the defaults first, since the rows below are expected to fall back to them.
TEST(FakeDNSConfig, RawMemberTable) {
  const config::FakeDNSConfig d = config::DefaultFakeDNSConfig();
  EXPECT_TRUE(d.enabled);
  EXPECT_EQ(d.listen_port, 5356);
  EXPECT_EQ(d.listen_addr, "127.0.0.1");
  EXPECT_EQ(d.ip_pool, "198.18.0.0/16");
  EXPECT_EQ(d.ipv6_pool, "fc00::/64");
  EXPECT_EQ(d.cache_size, 10000);
  EXPECT_EQ(d.ttl, 3600);
  EXPECT_FALSE(d.prefer_ipv6);

  struct Row {
    const char* raw;
    bool enabled;
    std::int64_t ttl;
    const char* ipv6;
    std::int64_t port;
  };
  // Text that is empty, malformed or of an unsuitable kind gives the full defaults, as does an
  // object with a wrongly typed member, even one saying enabled is false. A valid object starts
  // from zero values instead: a missing enabled means false and a missing ipv6_pool stays empty,
  // while a ttl or listen_port of 0 becomes 3600 or 5356. A port of -3 is not zero and passes
  // unchanged.
  const Row rows[] = {
      {"", true, 3600, "fc00::/64", 5356},
      {"  true \n", true, 3600, "fc00::/64", 5356},
      {"\"\"", true, 3600, "fc00::/64", 5356},
      {"42", true, 3600, "fc00::/64", 5356},
      {"[true]", true, 3600, "fc00::/64", 5356},
      {"not json", true, 3600, "fc00::/64", 5356},
      {"false", false, 3600, "fc00::/64", 5356},
      {"null", false, 3600, "", 5356},
      {R"({"enabled":true,"ttl":60})", true, 60, "", 5356},
      {R"({"ttl":60})", false, 60, "", 5356},
      {R"({"enabled":false,"ttl":"x"})", true, 3600, "fc00::/64", 5356},
      {R"({"enabled":true,"listen_port":-3,"ipv6_pool":"fd00::/64"})", true, 3600, "fd00::/64", -3},
      {R"({"enabled":true,"listen_port":0,"ttl":0,"cache_size":null})", true, 3600, "", 5356},
  };
  for (const Row& r : rows) {
    const config::FakeDNSConfig c = config::ParseFakeDNSConfig(r.raw);
    EXPECT_EQ(c.enabled, r.enabled) << r.raw;
    EXPECT_EQ(c.ttl, r.ttl) << r.raw;
    EXPECT_EQ(c.ipv6_pool, r.ipv6) << r.raw;
    EXPECT_EQ(c.listen_port, r.port) << r.raw;
    // No row gives these three a usable value, so they must come out as the defaults whichever way
    // the text was handled.
    EXPECT_EQ(c.listen_addr, "127.0.0.1") << r.raw;
    EXPECT_EQ(c.ip_pool, "198.18.0.0/16") << r.raw;
    EXPECT_EQ(c.cache_size, 10000) << r.raw;
  }
  // The opposite case: values that are given must win over the defaults.
  const auto custom = config::ParseFakeDNSConfig(
      R"({"enabled":true,"listen_addr":"127.0.0.2","ip_pool":"10.9.0.0/24","cache_size":5,"prefer_ipv6":true,"persist":true,"persist_path":"/x"})");
  EXPECT_EQ(custom.listen_addr, "127.0.0.2");
  EXPECT_EQ(custom.ip_pool, "10.9.0.0/24");
  EXPECT_EQ(custom.cache_size, 5);
  EXPECT_TRUE(custom.prefer_ipv6);
  EXPECT_TRUE(custom.persist);
  EXPECT_EQ(custom.persist_path, "/x");
}

}  // namespace
