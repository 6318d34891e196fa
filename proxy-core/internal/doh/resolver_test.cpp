#include "internal/doh/resolver.h"

#include <fstream>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/use_future.hpp>
#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "internal/resolve/fake_lookup.h"
#include "peer_process.h"

namespace doh {
namespace {

namespace asio = boost::asio;

class ResolverTest : public ::testing::Test {
 protected:
  static void SetUpTestSuite() {
    dir_ = new testpeer::TempDir();
    // The stream is a temporary, so the file is flushed and closed at the end of this statement,
    // before the responder starts and reads it. Entries with "fault" make it misbehave, and a name
    // not listed gets status 3.
    std::ofstream(dir_->File("answers.json")) << nlohmann::json{
        {"both.test", {{"A", {"192.0.2.1", "192.0.2.2"}}, {"AAAA", {"2001:db8::1"}},
                       {"CNAME", {"alias.test."}}}},
        {"v6only.test", {{"AAAA", {"2001:db8::2"}}}},
        {"v4only.test", {{"A", {"192.0.2.9"}}}},
        {"broken.test", {{"fault", "http:503"}}},
        {"junk.test", {{"fault", "bad-json"}}},
        {"slow.test", {{"fault", "hang"}}},
        {"a&type=TXT", {{"A", {"192.0.2.77"}}}},
    }.dump();
    peer_ = new testpeer::PeerProcess(
        {"/usr/bin/python3", testpeer::Script("doh_responder.py"), "--answers",
         dir_->File("answers.json"), "--certdir", dir_->File("ca"), "--log", dir_->File("log"),
         "--stdin-watch"});
    // Waiting for the first line, which carries the port, also makes sure the responder is up
    // before a test connects.
    auto line = peer_->ReadLine();
    ASSERT_TRUE(line) << "responder did not start";
    port_ = *line;
  }
  static void TearDownTestSuite() {
    // The responder goes first, because its log and certificates lie in the directory.
    delete peer_;
    delete dir_;
  }

  Options options() {
    Options o;
    o.endpoint = "https://127.0.0.1:" + port_ + "/resolve";
    o.caFile = dir_->File("ca/ca.pem");
    // Reads now_ through the fixture at each call, so a test can age the cache of a Resolver it
    // has already built.
    o.now = [this] { return now_; };
    return o;
  }

  template <class F>
  Result run(F f) {
    // run() leaves the context stopped once it is out of work, and without a restart the next call
    // would return at once with the coroutine unfinished.
    io_.restart();
    auto fut = asio::co_spawn(io_, f(), asio::use_future);
    io_.run();
    return fut.get();
  }
  // As a fixture member it outlives the Resolver locals of the test bodies, whose pooled streams
  // depend on it.
  asio::io_context io_;

  // Reads the log from the start each time, so the result includes requests made by earlier tests.
  std::vector<nlohmann::json> requests() {
    std::vector<nlohmann::json> out;
    std::ifstream in(dir_->File("log"));
    for (std::string line; std::getline(in, line);) out.push_back(nlohmann::json::parse(line));
    return out;
  }

  static testpeer::TempDir* dir_;
  static testpeer::PeerProcess* peer_;
  static std::string port_;
  std::chrono::steady_clock::time_point now_{std::chrono::hours(1)};
};

testpeer::TempDir* ResolverTest::dir_;
testpeer::PeerProcess* ResolverTest::peer_;
std::string ResolverTest::port_;

std::string joined(const Result& r) {
  if (r.error) return "error: " + r.error.Text();
  std::string s;
  for (const auto& ip : r.ips) s += (s.empty() ? "" : " ") + ip;
  return s;
}

TEST_F(ResolverTest, AnswersInOrder) {
  Resolver res(io_.get_executor(), options());
  struct Case {
    const char* address;
    const char* want;
  } cases[] = {
      {"both.test:443", "192.0.2.1:443 192.0.2.2:443 [2001:db8::1]:443"},
      {"both.test", "192.0.2.1 192.0.2.2 2001:db8::1"},
      {"v6only.test:8443", "[2001:db8::2]:8443"},
      {"v4only.test:80", "192.0.2.9:80"},
      {"nowhere.test:1", "error: failed to resolve nowhere.test: IPv4 error: DNS query failed with "
                         "status: 3, IPv6 error: DNS query failed with status: 3"},
      {"broken.test:1", "error: failed to resolve broken.test: IPv4 error: DoH query failed with "
                        "status: 503, IPv6 error: DoH query failed with status: 503"},
      {"a&type=TXT:5", "192.0.2.77:5"},
  };
  // All cases share one Resolver and now_ stands still, so the second "both.test" is answered from
  // the cache: the key has no port.
  for (const auto& c : cases) {
    auto r = run([&] { return res.ResolveAddrAll(c.address); });
    EXPECT_EQ(joined(r), c.want) << c.address;
  }
  auto v6 = run([&] { return res.ResolveHost("v6only.test"); });
  EXPECT_EQ(joined(v6), "2001:db8::2");
  bool sawA = false;
  for (const auto& req : requests()) {
    EXPECT_EQ(req["accept"], "application/dns-json");
    EXPECT_EQ(req["path"], "/resolve");
    if (req["name"] == "a&type=TXT") {
      // rfind at position 0 is a prefix check. The type is left open because both A and AAAA are
      // asked, and the escaped '&' shows that the name could not add a parameter of its own.
      EXPECT_EQ(req["query"].get<std::string>().rfind("name=a%26type%3DTXT&type=", 0), 0u);
      sawA = true;
    }
  }
  // Without this, the check above would pass unnoticed if the name never reached the log.
  EXPECT_TRUE(sawA);
}

TEST_F(ResolverTest, LiteralsNeedNoQuery) {
  Resolver res(io_.get_executor(), options());
  auto before = requests().size();
  struct Case {
    const char* address;
    const char* want;
  } cases[] = {
      {"192.0.2.5:443", "192.0.2.5:443"},
      {"[2001:db8::5]:443", "[2001:db8::5]:443"},
      {"2001:db8::5", "2001:db8::5"},
      {"192.0.2.5", "192.0.2.5"},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(joined(run([&] { return res.ResolveAddrAll(c.address); })), c.want) << c.address;
  }
  EXPECT_EQ(joined(run([&] { return res.ResolveHost("::1"); })), "::1");
  EXPECT_EQ(requests().size(), before);
}

TEST_F(ResolverTest, CachesSuccessesForFiveSeconds) {
  Resolver res(io_.get_executor(), options());
  auto count = [&] {
    std::size_t n = 0;
    for (const auto& r : requests()) n += r["name"] == "v4only.test";
    return n;
  };
  auto start = count();
  run([&] { return res.ResolveHost("v4only.test"); });
  EXPECT_EQ(count(), start + 2);  // A and AAAA
  // Exactly 5 seconds is still a hit, since only an age above cacheTtl expires. One more
  // millisecond brings two new queries.
  now_ += std::chrono::seconds(5);
  EXPECT_EQ(joined(run([&] { return res.ResolveHost("v4only.test"); })), "192.0.2.9");
  EXPECT_EQ(count(), start + 2);
  now_ += std::chrono::milliseconds(1);
  run([&] { return res.ResolveHost("v4only.test"); });
  EXPECT_EQ(count(), start + 4);
  // Failures are not cached.
  run([&] { return res.ResolveHost("nowhere.test"); });
  auto afterFail = requests().size();
  run([&] { return res.ResolveHost("nowhere.test"); });
  EXPECT_EQ(requests().size(), afterFail + 2);
}

TEST_F(ResolverTest, Failures) {
  auto o = options();
  // Applies to A and AAAA separately, so the hanging name takes about 600 ms in all.
  o.timeout = std::chrono::milliseconds(300);
  Resolver res(io_.get_executor(), o);
  auto slow = run([&] { return res.ResolveHost("slow.test"); });
  ASSERT_TRUE(slow.error);
  EXPECT_TRUE(slow.error.Text().find("i/o timeout") != std::string::npos) << slow.error;

  auto junk = run([&] { return res.ResolveHost("junk.test"); });
  // Only the start is compared exactly; the rest is the JSON library's own wording.
  EXPECT_EQ(junk.error.Text().rfind("failed to resolve junk.test: IPv4 error: ", 0), 0u);
  EXPECT_NE(junk.error.Text().find("parse error"), std::string::npos) << junk.error;

  // Without the test CA the server's certificate is not trusted.
  auto untrusted = options();
  // An empty caFile selects the system's roots, which do not include the test CA.
  untrusted.caFile.clear();
  Resolver strict(io_.get_executor(), untrusted);
  auto r = run([&] { return strict.ResolveHost("both.test"); });
  ASSERT_TRUE(r.error);
  EXPECT_NE(r.error.Text().find("certificate verify failed"), std::string::npos) << r.error;

  // A certificate for 127.0.0.1 does not serve for another name of the same server.
  resolve::Default().SetLookup(resolve::Loopback);
  auto wrongName = options();
  wrongName.endpoint = "https://doh.test:" + port_ + "/resolve";
  Resolver named(io_.get_executor(), wrongName);
  auto w = run([&] { return named.ResolveHost("both.test"); });
  // The default resolver is shared by the whole process, so the lookup is put back before other
  // tests use it.
  resolve::Default().SetLookup(nullptr);
  EXPECT_NE(w.error.Text().find("certificate verify failed"), std::string::npos) << w.error;
}

// The endpoint's own name is looked up within the query's time-out, A and AAAA each.
TEST_F(ResolverTest, EndpointLookupCountsAgainstTheTimeout) {
  resolve::GatedLookup silent(resolve::Loopback, 0);
  resolve::Default().SetLookup(silent.Func());
  auto o = options();
  o.endpoint = "https://doh.test:" + port_ + "/resolve";
  o.timeout = std::chrono::milliseconds(200);
  Resolver res(io_.get_executor(), o);
  auto r = run([&] { return res.ResolveHost("both.test"); });
  resolve::Default().SetLookup(nullptr);
  // One lookup for A and one for AAAA: the first dial fails and leaves no connection in the pool,
  // so the second has to look the name up again.
  EXPECT_EQ(silent.Started(), 2);
  const std::string url = "Get \"https://doh.test:" + port_ + "/resolve?name=both.test&type=";
  EXPECT_EQ(r.error.Text(), "failed to resolve both.test: IPv4 error: " + url + "A\": i/o timeout, IPv6 error: " +
                                url + "AAAA\": i/o timeout");
}

TEST(DohHelpersTest, ParseHostPort) {
  struct Case {
    const char* in;
    const char* host;
    const char* port;
    bool ip;
  } cases[] = {
      {"example.com:443", "example.com", "443", false},
      {"[2001:db8::1]", "2001:db8::1", "", true},
      {"[2001:db8::1]:8443", "2001:db8::1", "8443", true},
      {"192.0.2.1:80", "192.0.2.1", "80", true},
      {"2001:db8::1", "2001:db8::1", "", true},
      {"example.com", "example.com", "", false},
  };
  for (const auto& c : cases) {
    auto hp = ParseHostPort(c.in);
    EXPECT_EQ(hp.host, c.host) << c.in;
    EXPECT_EQ(hp.port, c.port) << c.in;
    EXPECT_EQ(hp.isIP, c.ip) << c.in;
  }
}

TEST(DohHelpersTest, SortIPsAndEscape) {
  EXPECT_EQ(SortIPs({"2001:db8::1", "x", "192.0.2.1", "::ffff:192.0.2.2", "192.0.2.3"}),
            (std::vector<std::string>{"192.0.2.1", "::ffff:192.0.2.2", "192.0.2.3",
                                      "2001:db8::1"}));
  EXPECT_EQ(SortIPs({"x"}), std::vector<std::string>{"x"});
  EXPECT_EQ(QueryEscape("www.Example-1_~.com"), "www.Example-1_~.com");
  // '%' is escaped as well, so text that looks encoded is not decoded into something else, and a
  // space becomes "%20", not '+'.
  EXPECT_EQ(QueryEscape("a&type=TXT b/%"), "a%26type%3DTXT%20b%2F%25");
}

}  // namespace
}  // namespace doh
