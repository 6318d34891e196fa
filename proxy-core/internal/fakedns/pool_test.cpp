/*
 * Checks the address pools through their public interface: construction errors, IPv4 order and
 * wrap-around, skipping of held addresses, range membership, and the allocation counters. The IPv6
 * cases inject a byte source with fixed output, which makes the random suffix predictable and lets
 * rejection and failure be provoked. Expected error texts include the prefix added by each layer,
 * so rewording a message in the pools breaks these tests.
 */
#include "internal/fakedns/pool.h"

#include <gtest/gtest.h>

#include <cstring>
#include <set>

namespace fakedns {
namespace {

// Dereferences unchecked: without an InUse check the first step already yields an address.
std::string next4(Pool& p) { return IPString(*p.Next()); }

TEST(PoolTest, ConstructionErrors) {
  struct Case {
    const char* v4;
    const char* v6;
    const char* error;
  } cases[] = {
      {"fc00::/64", "", "创建IPv4池失败: 只支持IPv4地址池"},
      {"", "198.18.0.0/16", "创建IPv6池失败: IPv6地址池需要IPv6 CIDR"},
      {"", "::ffff:198.18.0.0/112", "创建IPv6池失败: IPv6地址池需要IPv6 CIDR"},
      {"198.18.0.0", "", "创建IPv4池失败: 解析CIDR失败: invalid CIDR address: 198.18.0.0"},
      {"198.18.0.0/33", "", "创建IPv4池失败: 解析CIDR失败: invalid CIDR address: 198.18.0.0/33"},
      {"", "fc00::/x", "创建IPv6池失败: 解析IPv6 CIDR失败: invalid CIDR address: fc00::/x"},
      {"10.0.0.0/31", "", "创建IPv4池失败: 无效的IPv4掩码"},
      {"10.0.0.1/32", "", "创建IPv4池失败: 无效的IPv4掩码"},
      {"", "fc00::1/128", "创建IPv6池失败: 无效的IPv6掩码"},
      {"", "", "至少需要提供IPv4或IPv6地址池"},
  };
  for (const auto& c : cases) {
    std::string err;
    // The failing layer's text is wrapped by UnifiedPool, so one comparison covers both the inner
    // reason and the family named in front of it.
    EXPECT_EQ(UnifiedPool::New(c.v4, c.v6, false, &err), nullptr) << c.v4 << " " << c.v6;
    EXPECT_EQ(err, c.error);
  }
}

TEST(PoolTest, SequentialWithWrap) {
  std::string err;
  auto p = Pool::New("10.1.2.3/30", &err);  // host bits are ignored
  ASSERT_TRUE(p) << err;
  EXPECT_EQ(p->Size(), 2u);
  for (int i = 0; i < 3; ++i) {
    EXPECT_EQ(next4(*p), "10.1.2.1");
    EXPECT_EQ(next4(*p), "10.1.2.2");
  }
  EXPECT_EQ(p->Allocated(), 6);

  auto big = Pool::New("198.18.0.0/16", &err);
  EXPECT_EQ(big->Size(), 65534u);
  EXPECT_EQ(next4(*big), "198.18.0.1");
  // These 65532 calls follow the one above, so the next is number 65534, the last address of the
  // range; the one after it wraps.
  for (int i = 1; i < 65533; ++i) big->Next();
  EXPECT_EQ(next4(*big), "198.18.255.254");
  EXPECT_EQ(next4(*big), "198.18.0.1");
}

TEST(PoolTest, NextSkipsHeldAddressesAndCountsOnlyHandedOut) {
  std::string err;
  auto p = Pool::New("10.0.0.0/29", &err);  // 10.0.0.1 .. 10.0.0.6
  std::set<std::string> held = {"10.0.0.1", "10.0.0.2", "10.0.0.4"};
  auto inUse = [&](const IP& ip) { return held.count(IPString(ip)) > 0; };
  // The cursor passes .1 and .2 to reach .3, then passes .4 to reach .5. Four held or free steps
  // before .5 still count as two allocations.
  EXPECT_EQ(IPString(*p->Next(inUse)), "10.0.0.3");
  EXPECT_EQ(IPString(*p->Next(inUse)), "10.0.0.5");
  EXPECT_EQ(p->Allocated(), 2);
  held = {"10.0.0.1", "10.0.0.2", "10.0.0.3", "10.0.0.4", "10.0.0.5", "10.0.0.6"};
  // Six steps, from .6 round to .5, find every address held, so the call ends empty and the
  // counter stays at 2.
  EXPECT_FALSE(p->Next(inUse));
  EXPECT_EQ(p->Allocated(), 2);
}

TEST(PoolTest, Contains) {
  std::string err;
  auto u = UnifiedPool::New("198.18.0.0/16", "fc00::/64", false, &err);
  ASSERT_TRUE(u) << err;
  struct Case {
    const char* ip;
    bool in;
  } cases[] = {
      {"198.18.0.0", true},    {"198.18.255.255", true}, {"198.18.7.9", true},
      {"198.19.0.0", false},   {"::ffff:198.18.1.1", true}, {"fc00::1", true},
      {"fc00::ffff:ffff:ffff:ffff", true}, {"fc00:0:0:1::1", false}, {"1.2.3.4", false},
  };
  for (const auto& c : cases) EXPECT_EQ(u->Contains(*ParseIP(c.ip)), c.in) << c.ip;
  EXPECT_FALSE(u->V6()->ContainsV6(*ParseIP("198.18.0.1")));
  EXPECT_FALSE(u->V4()->Contains(*ParseIP("fc00::1")));
}

TEST(PoolTest, ReleaseCountsPerFamily) {
  std::string err;
  auto u = UnifiedPool::New("198.18.0.0/16", "fc00::/64", false, &err);
  u->NextV4();
  u->NextV6();
  // Neither address lies in its family's range, so both counters must stay at 1.
  u->Release(*ParseIP("10.0.0.1"));
  u->Release(*ParseIP("2001:db8::1"));
  EXPECT_EQ(u->V4()->Allocated(), 1);
  EXPECT_EQ(u->V6()->Allocated(), 1);
  u->Release(*ParseIP("::ffff:198.18.0.1"));
  // This address need not be the one drawn above: being inside the range is enough to lower the
  // counter.
  u->Release(*ParseIP("fc00::5"));
  EXPECT_EQ(u->V4()->Allocated(), 0);
  EXPECT_EQ(u->V6()->Allocated(), 0);
}

// The pool reads the bytes most significant first, so last ends up in the lowest byte of the
// suffix, the one short suffixes are cut from.
RandomSource fixedBytes(std::uint8_t fill, std::uint8_t last) {
  return [=](std::uint8_t* out, std::size_t n) {
    std::memset(out, fill, n);
    out[n - 1] = last;
    return true;
  };
}

TEST(PoolV6Test, SuffixStaysInsideRange) {
  struct Case {
    const char* cidr;
    std::uint8_t fill, last;
    const char* want;
  } cases[] = {
      {"fc00::/64", 0x12, 0x34, "fc00::1212:1212:1212:1234"},
      {"fc00::/48", 0xab, 0xcd, "fc00::abab:abab:abab:abcd"},    // bits 48..63 stay zero
      {"fc00::/127", 0xff, 0xfe, "fc00::"},                     // one usable address
      {"fc00::ff00/120", 0x00, 0x07, "fc00::ff07"},
      {"fc00::ffc0/122", 0xff, 0x01, "fc00::ffc1"},             // prefix bits kept
      {"fc00::ffc0/122", 0xff, 0xff, ""},                       // all-ones suffix: redrawn
  };
  for (const auto& c : cases) {
    std::string err;
    auto p = PoolV6::New(c.cidr, &err, fixedBytes(c.fill, c.last));
    ASSERT_TRUE(p) << err;
    auto ip = p->NextV6();
    // For the final /122 row, 0xff cut to 6 bits is 0x3f, the rejected all-ones value. The source
    // repeats it until the draws run out, and the missing address is compared as an empty string.
    EXPECT_EQ(ip ? IPString(*ip) : "", c.want) << c.cidr;
    if (ip) {
      EXPECT_TRUE(p->ContainsV6(*ip)) << c.cidr;
    }
  }
}

TEST(PoolV6Test, RandomAddressesAndFailingSource) {
  std::string err;
  auto p = PoolV6::New("fc00::/64", &err);
  std::set<std::string> seen;
  for (int i = 0; i < 64; ++i) {
    auto ip = p->NextV6();
    ASSERT_TRUE(ip);
    EXPECT_TRUE(p->ContainsV6(*ip));
    seen.insert(IPString(*ip));
  }
  EXPECT_EQ(seen.size(), 64u);  // 64 draws from 2^64 do not collide
  EXPECT_EQ(p->Allocated(), 64);

  auto broken = PoolV6::New("fc00::/64", &err, [](std::uint8_t*, std::size_t) { return false; });
  // A failed source must give no address and leave the counter untouched, rather than fall back to
  // a predictable suffix.
  EXPECT_FALSE(broken->NextV6());
  EXPECT_EQ(broken->Allocated(), 0);
}

}  // namespace
}  // namespace fakedns
