/*
 * Table-driven checks of the SOCKS5 byte functions: IPv6 text, request head errors, method choice
 * and reply bytes. Each table pairs an input with its exact expected result, and the loops use
 * EXPECT_EQ, so one failing row does not hide the rows after it. The v6 helper lets the address
 * cases be written as text instead of 16 raw bytes.
 */
#include "internal/client/socks5/wire.h"

#include <arpa/inet.h>
#include <gtest/gtest.h>

#include <vector>

namespace socks5 {
namespace {

// Parses with inet_pton, independently of the code under test; a mistyped literal is reported with
// its text, and the test goes on with whatever b holds.
std::array<std::uint8_t, 16> v6(const char* text) {
  std::array<std::uint8_t, 16> b{};
  EXPECT_EQ(inet_pton(AF_INET6, text, b.data()), 1) << text;
  return b;
}

TEST(Socks5Wire, IPv6TextForm) {
  struct Case {
    const char* in;
    const char* want;
  } cases[] = {
      {"::", "::"},
      {"::1", "::1"},
      {"2001:db8::1", "2001:db8::1"},
      {"2001:0db8:0000:0000:0001:0000:0000:0001", "2001:db8::1:0:0:1"},  // first of equal runs
      {"2001:db8:0:1:1:1:1:1", "2001:db8:0:1:1:1:1:1"},                    // one zero group stays
      {"2001:db8:0:0:1:0:0:0", "2001:db8:0:0:1::"},                        // longest run wins
      {"fe80::ABCD:1", "fe80::abcd:1"},
      {"::ffff:192.0.2.1", "192.0.2.1"},  // mapped prints as IPv4
      {"::192.0.2.1", "::c000:201"},      // compatible form is not special
      {"64:ff9b::192.0.2.1", "64:ff9b::c000:201"},
  };
  for (const auto& c : cases) EXPECT_EQ(IPv6Text(v6(c.in)), c.want) << c.in;
}

// Several rows break more than one rule at once, so the expected text shows which check ran first:
// {5, 2, 0, 9} has a bad command and a bad address type, and the command is reported.
TEST(Socks5Wire, RequestHeadChecksInOrder) {
  struct Case {
    std::array<std::uint8_t, 4> head;
    std::optional<std::string> want;
  } cases[] = {
      {{5, 1, 0, 1}, std::nullopt},
      {{5, 3, 0, 4}, std::nullopt},
      {{5, 1, 0, 3}, std::nullopt},
      {{4, 9, 9, 9}, "不支持的 SOCKS 版本: 4"},  // version before everything else
      {{5, 9, 1, 9}, "保留字段不为 0"},          // reserved before command
      {{5, 2, 0, 9}, "不支持的命令: 2"},          // BIND; command before address type
      {{5, 1, 0, 2}, "不支持的地址类型: 2"},
      {{5, 1, 0, 0}, "不支持的地址类型: 0"},
  };
  // The cast prints the command byte as a number; streamed as uint8_t it would appear as a
  // character.
  for (const auto& c : cases) EXPECT_EQ(CheckRequestHead(c.head), c.want) << int(c.head[1]);
}

TEST(Socks5Wire, MethodSelection) {
  EXPECT_EQ(SelectMethod(std::vector<std::uint8_t>{0}), 0x00);
  // No-auth is found wherever it stands in the list, here in last place.
  EXPECT_EQ(SelectMethod(std::vector<std::uint8_t>{2, 1, 0}), 0x00);
  EXPECT_EQ(SelectMethod(std::vector<std::uint8_t>{2}), 0xFF);
  EXPECT_EQ(SelectMethod(std::vector<std::uint8_t>{}), 0xFF);
}

// Ports show the byte order: 443 is 0x01BB and must end the reply as 0x01, 0xBB. Addresses that
// yield no IPv4 bytes must still give a full reply with zeros in the address field.
TEST(Socks5Wire, ReplyBytes) {
  using R = std::array<std::uint8_t, 10>;
  struct Case {
    std::uint8_t rep;
    const char* address;
    std::uint16_t port;
    R want;
  } cases[] = {
      {0, "192.0.2.1", 443, {5, 0, 0, 1, 0xC0, 0, 2, 1, 0x01, 0xBB}},
      {0, "example.com", 443, {5, 0, 0, 1, 0, 0, 0, 0, 0x01, 0xBB}},
      {1, "192.0.2.1", 80, {5, 1, 0, 1, 0xC0, 0, 2, 1, 0x00, 0x50}},
      {0, "2001:db8::1", 8080, {5, 0, 0, 1, 0, 0, 0, 0, 0x1F, 0x90}},
      {0, "::ffff:10.1.2.3", 1, {5, 0, 0, 1, 10, 1, 2, 3, 0, 1}},
      {0, "1.2.3", 65535, {5, 0, 0, 1, 0, 0, 0, 0, 0xFF, 0xFF}},     // not a dotted quad
      {0, "01.2.3.4", 7, {5, 0, 0, 1, 0, 0, 0, 0, 0, 7}},            // leading zero: a name
      {1, "", 0, {5, 1, 0, 1, 0, 0, 0, 0, 0, 0}},
  };
  for (const auto& c : cases) EXPECT_EQ(EncodeReply(c.rep, c.address, c.port), c.want) << c.address;
}

}  // namespace
}  // namespace socks5
