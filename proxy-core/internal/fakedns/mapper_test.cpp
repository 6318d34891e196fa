#include "internal/fakedns/mapper.h"

#include <gtest/gtest.h>

#include <set>

namespace fakedns {
namespace {

std::shared_ptr<Pool> pool4(const char* cidr) {
  std::string err;
  auto p = Pool::New(cidr, &err);
  EXPECT_TRUE(p) << err;
  return p;
}

std::string text(const std::optional<IP>& ip) { return ip ? IPString(*ip) : "none"; }

TEST(MapperTest, CapacityOneEvictsAndCounts) {
  auto stats = std::make_shared<Statistics>();
  auto pool = pool4("198.18.0.0/16");
  Mapper m(pool, 1, stats);
  auto a = m.Store("a.test");
  EXPECT_EQ(text(a), "198.18.0.1");
  EXPECT_EQ(text(m.Store("a.test")), "198.18.0.1");  // no second allocation
  EXPECT_EQ(pool->Allocated(), 1);
  EXPECT_EQ(text(m.Store("b.test")), "198.18.0.2");
  EXPECT_FALSE(m.GetDomain(*a));
  EXPECT_FALSE(m.GetIP("a.test"));
  EXPECT_EQ(m.Size(), 1u);
  EXPECT_EQ(pool->Allocated(), 1);
  EXPECT_EQ(stats->MappingEvicted.load(), 1u);
  EXPECT_EQ(stats->IPRecycled.load(), 1u);
}

TEST(MapperTest, CapacityDefaultsAndClampsToPool) {
  struct Case {
    const char* cidr;
    int cacheSize;
    std::size_t want;
  } cases[] = {
      {"198.18.0.0/16", 0, 10000},   {"198.18.0.0/16", -5, 10000},
      {"198.18.0.0/16", 70000, 65534}, {"10.0.0.0/29", 100, 6},
      {"10.0.0.0/8", 20000, 20000},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(Mapper(pool4(c.cidr), c.cacheSize, nullptr).MaxSize(), c.want) << c.cidr;
  }
}

TEST(MapperTest, LookupsRefreshOrder) {
  Mapper m(pool4("198.18.0.0/16"), 2, nullptr);
  m.Store("a.test");
  m.Store("b.test");
  m.GetIP("a.test");  // b is now the oldest
  m.Store("c.test");
  EXPECT_TRUE(m.GetIP("a.test"));
  EXPECT_FALSE(m.GetIP("b.test"));
  auto c = m.GetIP("c.test");
  m.GetDomain(*c);  // a is now the oldest
  m.Store("d.test");
  EXPECT_FALSE(m.GetIP("a.test"));
  EXPECT_EQ(m.GetDomain(*c).value_or(""), "c.test");
}

// Once the range wraps, the pool would hand out addresses in order again; the mapper skips the
// ones that names still hold, so no two live names ever share an address.
TEST(MapperTest, WrappedPoolNeverSharesAnAddress) {
  auto pool = pool4("10.0.0.0/29");  // six addresses
  Mapper m(pool, 100, nullptr);     // clamped to six
  for (int i = 0; i < 6; ++i) m.Store("n" + std::to_string(i));
  // Keep n0 fresh while new names push out the others.
  for (int round = 0; round < 20; ++round) {
    ASSERT_TRUE(m.GetIP("n0"));
    ASSERT_TRUE(m.Store("x" + std::to_string(round)));
  }
  auto n0 = m.GetIP("n0");
  ASSERT_TRUE(n0);
  EXPECT_EQ(m.GetDomain(*n0).value_or(""), "n0");
  std::set<std::string> live;
  for (int i = 0; i < 6; ++i) {
    auto ip = IP{10, 0, 0, static_cast<std::uint8_t>(i + 1)};
    auto name = m.GetDomain(ip);
    ASSERT_TRUE(name) << IPString(ip);
    auto back = m.GetIP(*name);
    ASSERT_TRUE(back) << *name;
    EXPECT_EQ(IPString(*back), IPString(ip));
    live.insert(*name);
  }
  EXPECT_EQ(live.size(), 6u);
  EXPECT_EQ(pool->Allocated(), 6);
}

TEST(MapperV6Test, FamiliesAreSeparateEntries) {
  std::string err;
  auto pool = UnifiedPool::New("198.18.0.0/16", "fc00::/64", false, &err);
  auto stats = std::make_shared<Statistics>();
  MapperV6 m(pool, 3, stats);
  auto a4 = m.Store("a.test");
  auto a6 = m.StoreV6("a.test");
  m.Store("b.test");
  m.Store("c.test");  // evicts a's IPv4 mapping only
  EXPECT_FALSE(m.GetIP("a.test"));
  EXPECT_FALSE(m.GetDomain(*a4));
  ASSERT_TRUE(a6);
  EXPECT_EQ(text(m.GetIPv6("a.test")), text(a6));
  EXPECT_EQ(m.GetDomain(*a6).value_or(""), "a.test");
  EXPECT_EQ(m.GetDomain(*To16(*m.GetIP("b.test"))).value_or(""), "b.test");  // mapped form
  EXPECT_EQ(m.Size(), 3u);
  EXPECT_EQ(pool->V4()->Allocated(), 2);
  EXPECT_EQ(pool->V6()->Allocated(), 1);
  EXPECT_EQ(stats->MappingEvicted.load(), 1u);
}

TEST(MapperV6Test, MissingFamilyStoresNothing) {
  std::string err;
  auto v4only = UnifiedPool::New("198.18.0.0/16", "", false, &err);
  MapperV6 m(v4only, 1, nullptr);
  m.Store("a.test");
  EXPECT_FALSE(m.StoreV6("b.test"));
  EXPECT_EQ(m.Size(), 0u);  // the eviction before the failed allocation stands

  auto v6only = UnifiedPool::New("", "fc00::/127", false, &err);
  MapperV6 tiny(v6only, 10, nullptr);
  EXPECT_EQ(text(tiny.StoreV6("a.test")), "fc00::");
  EXPECT_FALSE(tiny.Store("a.test"));
  EXPECT_FALSE(tiny.StoreV6("b.test"));  // the one address is held by a.test
  EXPECT_EQ(tiny.GetDomain(*ParseIP("fc00::")).value_or(""), "a.test");
}

}  // namespace
}  // namespace fakedns
