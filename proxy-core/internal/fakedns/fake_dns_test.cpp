/*
 * Exercises the fake-address service from start to stop. Most tests start it on a loopback port
 * picked by the system and then hand DNS messages straight to its handler, while two send real
 * datagrams to the bound port. Messages are built and replies taken apart by the shared test
 * helpers, and the results are compared with the service's own counters. Each service has its own
 * statistics and tables, so expected addresses and counts begin afresh with every instance. The
 * thread starter hook outlives a single service, so the test that replaces it must put it back
 * before anything else starts.
 */
#include "internal/fakedns/fake_dns.h"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <filesystem>
#include <set>
#include <system_error>
#include <thread>

#include "pkg/threads/threads.h"

#include "internal/fakedns/dns_test_util.h"

namespace fakedns {
namespace {

using testutil::Bytes;
using testutil::Q;

// The sink throws its text away, so the start failures that some tests provoke on purpose do not
// clutter the test output.
std::shared_ptr<logger::Logger> quietLog() {
  return std::make_shared<logger::Logger>(logger::ERROR + 1, nullptr,
                                          [](std::string_view) {}, true);
}

// The tweak is a plain function pointer, so only lambdas without captures fit. It edits a fresh
// copy of the defaults, which keeps one case's settings out of the next.
config::FakeDNSConfig opts(void (*tweak)(config::FakeDNSConfig&) = nullptr) {
  auto c = config::DefaultFakeDNSConfig();
  if (tweak) tweak(c);
  return c;
}

// A failed start is only recorded by EXPECT, so the test body still runs against a service that is
// not running.
struct Service {
  explicit Service(config::FakeDNSConfig o = opts(), RandomSource r = SecureRandom())
      : dns(std::move(o), quietLog(), std::make_shared<Statistics>(), std::move(r)) {
    auto err = dns.Start("127.0.0.1:0");
    EXPECT_FALSE(err) << err;
  }
  // Bypasses the socket and calls the handler directly. If no reply comes or it cannot be read,
  // the failure is recorded and an empty Reply returned, so callers check the answer count or use
  // at() before reading an answer.
  testutil::Reply ask(const std::vector<Q>& qs, unsigned flags = 0x0100) {
    auto out = dns.HandleDNSRequest(testutil::query(0x4242, flags, qs));
    EXPECT_TRUE(out);
    auto r = testutil::readReply(out.value_or(Bytes{}));
    EXPECT_TRUE(r);
    return r.value_or(testutil::Reply{});
  }
  FakeDNS dns;
};

// Gives "" when the record data is neither 4 nor 16 bytes long, so a malformed record shows up as
// a failed comparison.
std::string addr(const testutil::Answer& a) { return IPString(a.rdata); }

// Linux lists one entry per thread of the process in this directory. exists() adds 1 or 0, so a
// thread that ends during the walk is not counted.
std::size_t threadCount() {
  std::size_t n = 0;
  for (const auto& e : std::filesystem::directory_iterator("/proc/self/task")) n += e.exists();
  return n;
}

// A UDP port that was free a moment ago.
int freeUdpPort() {
  int fd = ::socket(AF_INET, SOCK_DGRAM, 0);
  // The port field stays zero, which makes bind pick a free port; getsockname then reads that
  // choice back.
  sockaddr_in a{};
  a.sin_family = AF_INET;
  a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  ::bind(fd, reinterpret_cast<sockaddr*>(&a), sizeof a);
  socklen_t len = sizeof a;
  ::getsockname(fd, reinterpret_cast<sockaddr*>(&a), &len);
  ::close(fd);
  return ntohs(a.sin_port);
}

// Sets no address reuse option, so the bind fails while another socket holds the port. Success
// after a failed start therefore shows that the service closed its socket.
bool udpPortFree(int port) {
  int fd = ::socket(AF_INET, SOCK_DGRAM, 0);
  sockaddr_in a{};
  a.sin_family = AF_INET;
  a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  a.sin_port = htons(static_cast<std::uint16_t>(port));
  const bool ok = ::bind(fd, reinterpret_cast<sockaddr*>(&a), sizeof a) == 0;
  ::close(fd);
  return ok;
}

// The n-th thread the service starts cannot be created: the start fails and leaves nothing.
TEST(FakeDNSTest, ThreadThatCannotStartFailsTheStartAndLeavesNothing) {
  // With 1 no thread gets going at all. With 2 the first one is already running when the second
  // creation throws, so the start has to end it before it returns the error.
  for (int failing : {1, 2}) {
    SCOPED_TRACE(failing);
    int started = 0;
    threads::SetStarterForTesting([&](std::function<void()> f) {
      // EAGAIN is the code a real thread creation reports when resources run out, and its system
      // message is the text searched for below.
      if (++started == failing) throw std::system_error(EAGAIN, std::generic_category(), "thread");
      return std::thread(std::move(f));
    });
    // Counted before the service exists, so a thread left behind by the failed start makes the
    // later count differ.
    const std::size_t before = threadCount();
    const int port = freeUdpPort();
    FakeDNS dns(opts(), quietLog());
    auto err = dns.Start("127.0.0.1:" + std::to_string(port));
    // Restored before the checks because the second Start in this round needs real threads, and
    // because the lambda refers to locals that end with the round.
    threads::SetStarterForTesting(nullptr);
    EXPECT_TRUE(err);
    EXPECT_NE(err.Text().find("Resource temporarily unavailable"), std::string::npos) << err;
    EXPECT_FALSE(dns.Running());
    EXPECT_EQ(dns.LocalPort(), 0);
    EXPECT_EQ(threadCount(), before);
    EXPECT_TRUE(udpPortFree(port));
    EXPECT_FALSE(dns.Start("127.0.0.1:" + std::to_string(port)));  // and it can start later
    dns.Stop();
  }
}

TEST(FakeDNSTest, AnswersAFromPoolWithTtlAndOwnerAsSent) {
  Service s;
  auto r1 = s.ask({{"Example.test.", 1}});
  ASSERT_EQ(r1.answers.size(), 1u);
  EXPECT_EQ(r1.rcode, 0u);
  EXPECT_EQ(r1.answers[0].name, "Example.test.");
  EXPECT_EQ(r1.answers[0].type, 1u);
  EXPECT_EQ(r1.answers[0].cls, 1u);
  EXPECT_EQ(r1.answers[0].ttl, 3600u);
  EXPECT_EQ(addr(r1.answers[0]), "198.18.0.1");
  // Asking again must reuse the mapping instead of drawing 198.18.0.2. One miss and one hit over
  // two lookups give the hit rate of 50.0.
  auto r2 = s.ask({{"Example.test", 1}});
  EXPECT_EQ(addr(r2.answers.at(0)), "198.18.0.1");
  auto st = s.dns.Stats();
  EXPECT_EQ(st["mapping_misses"], 1u);
  EXPECT_EQ(st["mapping_hits"], 1u);
  EXPECT_EQ(st["dns_queries"], 2u);
  EXPECT_DOUBLE_EQ(st["hit_rate"].get<double>(), 50.0);
}

TEST(FakeDNSTest, RcodeTable) {
  // The two AAAA rows tell a missing family from a failure: without an IPv6 pool the reply has
  // code 0 and no records, while a random source that fails gives code 2. In the two-question rows
  // the MX question leaves code 3 whichever comes first, so a later success does not reset it, and
  // the A question is still answered.
  struct Case {
    const char* what;
    config::FakeDNSConfig options;
    RandomSource random;
    std::vector<Q> questions;
    unsigned rcode;
    std::vector<std::string> answers;  // type:address-or-name
  } cases[] = {
      {"mx", opts(), SecureRandom(), {{"mail.test", 15}}, 3, {}},
      {"txt", opts(), SecureRandom(), {{"t.test", 16}}, 3, {}},
      {"aaaa without v6 pool", opts([](auto& c) { c.ipv6_pool = ""; }), SecureRandom(), {{"a.test", 28}}, 0, {}},
      {"aaaa with failing random", opts(), [](std::uint8_t*, std::size_t) { return false; },
       {{"a.test", 28}}, 2, {}},
      {"ptr outside pool", opts(), SecureRandom(), {{"1.0.0.10.in-addr.arpa.", 12}}, 3, {}},
      {"ptr unmapped", opts(), SecureRandom(), {{"9.9.18.198.in-addr.arpa", 12}}, 3, {}},
      {"ptr v6 name", opts(), SecureRandom(), {{"1.0.0.0.ip6.arpa", 12}}, 3, {}},
      {"last code wins", opts(), SecureRandom(), {{"x.test", 15}, {"y.test", 1}}, 3, {"1:198.18.0.1"}},
      {"a after mx", opts(), SecureRandom(), {{"y.test", 1}, {"x.test", 15}}, 3, {"1:198.18.0.1"}},
  };
  for (auto& c : cases) {
    Service s(c.options, c.random);
    auto r = s.ask(c.questions);
    EXPECT_EQ(r.rcode, c.rcode) << c.what;
    ASSERT_EQ(r.questions.size(), 1u) << c.what;  // first question only
    std::vector<std::string> got;
    for (const auto& a : r.answers) got.push_back(std::to_string(a.type) + ":" + addr(a));
    EXPECT_EQ(got, c.answers) << c.what;
  }
}

TEST(FakeDNSTest, AAAAAndPTR) {
  Service s;
  auto r = s.ask({{"v6.test", 28}});
  ASSERT_EQ(r.answers.size(), 1u);
  EXPECT_EQ(r.answers[0].ttl, 3600u);
  auto ip = *ParseIP(addr(r.answers[0]));
  // rfind with position 0 is a starts-with test. Only the prefix is compared, since the rest of
  // the address depends on the random source.
  EXPECT_EQ(addr(r.answers[0]).rfind("fc00::", 0), 0u) << addr(r.answers[0]);
  EXPECT_TRUE(s.dns.IsFakeIP(ip));

  s.ask({{"first.test", 1}});
  auto ptr = s.ask({{"1.0.18.198.in-addr.arpa.", 12}});
  ASSERT_EQ(ptr.answers.size(), 1u);
  EXPECT_EQ(ptr.answers[0].type, 12u);
  EXPECT_EQ(ptr.answers[0].name, "1.0.18.198.in-addr.arpa.");
  // The record data holds a name in wire form, length-prefixed labels, so the expected name is
  // encoded the same way before comparing.
  EXPECT_EQ(ptr.answers[0].rdata, testutil::wireName("first.test."));
}

TEST(FakeDNSTest, ConfiguredTtlAndIgnoredMessages) {
  Service s(opts([](auto& c) { c.ttl = 60; }));
  EXPECT_EQ(s.ask({{"t.test", 1}}).answers.at(0).ttl, 60u);
  // A message with QR set is neither answered nor counted; garbage is dropped.
  EXPECT_FALSE(s.dns.HandleDNSRequest(testutil::query(1, 0x8000, {{"t.test", 1}})));
  // Three bytes cannot hold the 12-byte DNS header.
  EXPECT_FALSE(s.dns.HandleDNSRequest(Bytes{1, 2, 3}));
  // Only the first question counts, so neither of the two dropped messages reached the counter.
  EXPECT_EQ(s.dns.Stats()["dns_queries"], 1u);
}

TEST(FakeDNSTest, StatsKeysAndLine) {
  // A /29 spans eight addresses, of which the pool offers six, few enough to fill and overflow
  // with a handful of names.
  Service s(opts([](auto& c) {
    c.ip_pool = "10.0.0.0/29";
    c.ipv6_pool = "";
  }));
  auto st = s.dns.Stats();
  // Before the first lookup there is no rate to compute, so the key is absent, while the text line
  // prints 0.0%.
  EXPECT_FALSE(st.contains("hit_rate"));
  EXPECT_EQ(st["mapping_total"], 0);
  EXPECT_EQ(st["ip_available"], 6);
  EXPECT_EQ(s.dns.StatsLine(), "FakeDNS统计: 映射=0, 命中率=0.0%, 池使用=0.0%");
  // Names n0 to n5 fill the six addresses and n6 to n8 each push out an older one, giving three
  // evictions. The repeated n8 is the one hit among ten lookups, hence 10.0%.
  for (int i = 0; i < 9; ++i) s.dns.Allocate("n" + std::to_string(i) + ".test");
  s.dns.Allocate("n8.test");
  st = s.dns.Stats();
  EXPECT_EQ(st["mapping_total"], 6);
  EXPECT_EQ(st["ip_allocated"], 6);
  EXPECT_EQ(st["ip_available"], 0);
  EXPECT_EQ(st["mapping_evicted"], 3u);
  EXPECT_EQ(s.dns.StatsLine(), "FakeDNS统计: 映射=6, 命中率=10.0%, 池使用=100.0%");
}

TEST(FakeDNSTest, LifecycleAndErrors) {
  FakeDNS dns(opts(), quietLog());
  // There are no tables before a start, so allocation yields nothing rather than failing hard.
  EXPECT_FALSE(dns.Allocate("a.test"));
  dns.Stop();  // stopped: nothing happens
  ASSERT_FALSE(dns.Start("127.0.0.1:0"));
  EXPECT_EQ(dns.Start("127.0.0.1:0").Text(), "FakeDNS already running");
  auto ip = dns.Allocate("a.test");
  ASSERT_TRUE(ip);
  EXPECT_EQ(dns.GetDomain(*ip).value_or(""), "a.test");
  // This address lies outside the default pool and has no name.
  EXPECT_FALSE(dns.GetDomain(*ParseIP("10.0.0.1")));

  // Another socket on the same address: the second service must fail, not share the port.
  FakeDNS other(opts(), quietLog());
  auto taken = "127.0.0.1:" + std::to_string(dns.LocalPort());
  auto err = other.Start(taken);
  ASSERT_TRUE(err);
  EXPECT_EQ(err.Text().rfind("启动DNS服务器失败: ", 0), 0u) << err;
  EXPECT_FALSE(other.Running());

  dns.Stop();
  EXPECT_FALSE(dns.Allocate("a.test"));
  EXPECT_FALSE(dns.IsFakeIP(*ip));
  EXPECT_FALSE(dns.GetDomain(*ip));
  ASSERT_FALSE(dns.Start("127.0.0.1:0"));
  EXPECT_FALSE(dns.GetDomain(*ip));  // fresh tables after a restart

  // The first row keeps the IPv6 pool, so the error passes through the unified pool and gains its
  // prefix. The second turns IPv6 off, and the IPv4 pool's error comes back directly.
  struct Bad {
    config::FakeDNSConfig o;
    const char* error;
  } bad[] = {
      {opts([](auto& c) { c.ip_pool = "bad"; }),
       "创建统一IP池失败: 创建IPv4池失败: 解析CIDR失败: invalid CIDR address: bad"},
      {opts([](auto& c) {
         c.ip_pool = "bad";
         c.ipv6_pool = "";
       }),
       "创建IPv4池失败: 解析CIDR失败: invalid CIDR address: bad"},
  };
  for (auto& b : bad) {
    FakeDNS f(b.o, quietLog());
    EXPECT_EQ(f.Start("127.0.0.1:0").Text(), b.error);
  }
}

TEST(FakeDNSTest, ServesOverUdp) {
  Service s;
  int fd = ::socket(AF_INET, SOCK_DGRAM, 0);
  ASSERT_GE(fd, 0);
  // Bounds the wait at five seconds, so a lost reply fails the test instead of hanging it.
  timeval tv{5, 0};
  setsockopt(fd, SOL_SOCKET, SO_RCVTIMEO, &tv, sizeof tv);
  sockaddr_in to{};
  to.sin_family = AF_INET;
  to.sin_port = htons(s.dns.LocalPort());
  to.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  // Garbage first: the server must drop it and keep serving.
  ::sendto(fd, "\x01\x02", 2, 0, reinterpret_cast<sockaddr*>(&to), sizeof to);
  Bytes q = testutil::query(0x7777, 0x0100, {{"udp.test", 1}});
  ::sendto(fd, q.data(), q.size(), 0, reinterpret_cast<sockaddr*>(&to), sizeof to);
  Bytes buf(4096);
  ssize_t n = ::recv(fd, buf.data(), buf.size(), 0);
  ::close(fd);
  ASSERT_GT(n, 0);
  buf.resize(n);
  auto r = testutil::readReply(buf);
  ASSERT_TRUE(r);
  // The first datagram received must carry the good query's id; a reply to the garbage would have
  // arrived ahead of it.
  EXPECT_EQ(r->id, 0x7777u);
  EXPECT_EQ(addr(r->answers.at(0)), "198.18.0.1");
}

// Several senders, each sending rounds of good queries mixed with malformed datagrams (small
// enough rounds for the socket's receive buffer): every good query gets exactly one answer, to
// its own sender, and nothing answers the malformed ones.
TEST(FakeDNSTest, BatchedRoundsAnswerEveryGoodQueryToItsSender) {
  Service s;
  // Each round sends 4 x 12 = 48 datagrams before reading any reply. Four of each sender's twelve
  // are malformed, which leaves 8 good ones per sender, 32 per round and 160 in all.
  constexpr int kSenders = 4, kRounds = 5, kPerRound = 12;
  sockaddr_in to{};
  to.sin_family = AF_INET;
  to.sin_port = htons(s.dns.LocalPort());
  to.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  // The first two are shorter than a DNS header. The third has a full header, but its flag bytes
  // are all ones, so it also reads as a response.
  const Bytes malformed[] = {{0x01}, {0x12, 0x34, 0x01, 0x00, 0x00, 0x01}, Bytes(40, 0xff)};
  std::vector<int> fds;
  for (int i = 0; i < kSenders; ++i) {
    fds.push_back(::socket(AF_INET, SOCK_DGRAM, 0));
    ASSERT_GE(fds.back(), 0);
    timeval tv{5, 0};
    setsockopt(fds.back(), SOL_SOCKET, SO_RCVTIMEO, &tv, sizeof tv);
  }
  std::size_t good = 0;
  for (int round = 0; round < kRounds; ++round) {
    std::vector<std::set<unsigned>> want(kSenders);
    for (int k = 0; k < kPerRound; ++k) {
      for (int i = 0; i < kSenders; ++i) {
        Bytes d;
        if (k % 3 == 1) {
          // Adding the sender's index gives different senders different malformed kinds at the
          // same step.
          d = malformed[(k + i) % 3];
        } else {
          // Packs round, sender and step into separate bits of the 16-bit id, so no two queries
          // share one: round 2, sender 3, step 5 gives 0x2305.
          const unsigned id = static_cast<unsigned>((round << 12) | (i << 8) | k);
          // The name leaves out the round, so later rounds ask for names that are already mapped.
          d = testutil::query(id, 0x0100, {{"b" + std::to_string(i) + "-" + std::to_string(k) + ".test", 1}});
          want[i].insert(id);
          ++good;
        }
        ASSERT_EQ(::sendto(fds[i], d.data(), d.size(), 0, reinterpret_cast<sockaddr*>(&to), sizeof to),
                  static_cast<ssize_t>(d.size()));
      }
    }
    for (int i = 0; i < kSenders; ++i) {
      SCOPED_TRACE(testing::Message() << "round " << round << " sender " << i);
      std::set<unsigned> got;
      Bytes buf(4096);
      // Reads exactly as many replies as this sender is owed. Collecting the ids in a set leaves
      // their order open, and a failed insert reveals a duplicate.
      for (std::size_t n = 0; n < want[i].size(); ++n) {
        const ssize_t len = ::recv(fds[i], buf.data(), buf.size(), 0);
        ASSERT_GT(len, 0) << "answers missing";
        auto r = testutil::readReply(Bytes(buf.begin(), buf.begin() + len));
        ASSERT_TRUE(r);
        EXPECT_EQ(r->answers.size(), 1u);
        EXPECT_TRUE(got.insert(r->id).second) << "answered twice: " << r->id;
      }
      EXPECT_EQ(got, want[i]);
    }
  }
  // Nothing more is on its way: a last good query's answer is the next datagram each sender gets.
  for (int i = 0; i < kSenders; ++i) {
    // This id cannot come from the rounds, where the sender's digit stays below 4. A stray extra
    // reply still queued would be read first and fail the id check.
    const Bytes q = testutil::query(0x0eee, 0x0100, {{"last.test", 1}});
    ::sendto(fds[i], q.data(), q.size(), 0, reinterpret_cast<sockaddr*>(&to), sizeof to);
    Bytes buf(4096);
    const ssize_t len = ::recv(fds[i], buf.data(), buf.size(), 0);
    ASSERT_GT(len, 0);
    auto r = testutil::readReply(Bytes(buf.begin(), buf.begin() + len));
    ASSERT_TRUE(r);
    EXPECT_EQ(r->id, 0x0eeeu);
    ::close(fds[i]);
  }
  // The 160 good queries plus one last query per sender make 164 responses, so malformed input
  // added none.
  EXPECT_EQ(s.dns.Stats().at("dns_responses").get<std::uint64_t>(), good + kSenders);
}

TEST(ExtractIPFromPTRTest, Table) {
  // An empty ip means the name must be refused. The rows cover too few and too many octets, a
  // label that is no number, the bare suffix and the IPv6 suffix.
  struct Case {
    const char* name;
    const char* ip;
  } cases[] = {
      {"1.0.18.198.in-addr.arpa", "198.18.0.1"}, {"1.0.18.198.in-addr.arpa.", "198.18.0.1"},
      {"0.18.198.in-addr.arpa", ""},             {"5.1.0.18.198.in-addr.arpa", ""},
      {"x.0.18.198.in-addr.arpa", ""},           {"in-addr.arpa", ""},
      {"1.0.18.198.ip6.arpa", ""},
  };
  for (const auto& c : cases) {
    auto ip = ExtractIPFromPTR(c.name);
    EXPECT_EQ(ip ? IPString(*ip) : "", c.ip) << c.name;
  }
}

}  // namespace
}  // namespace fakedns
