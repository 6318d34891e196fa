// The server as Debian's dig sees it (dig sends EDNS, AD and a cookie, and checks IDs).
#include <cstdio>

#include <gtest/gtest.h>

#include "internal/fakedns/fake_dns.h"

namespace fakedns {
namespace {

// Runs the command through the shell and collects its standard output. A pipe that cannot be
// opened gives an empty string, which then fails the caller's search.
std::string run(const std::string& cmd) {
  std::string out;
  FILE* f = ::popen(cmd.c_str(), "r");
  if (!f) return out;
  char buf[512];
  while (std::fgets(buf, sizeof buf, f)) out += buf;
  ::pclose(f);
  return out;
}

TEST(DigTest, AnswersAsDigSeesThem) {
  FakeDNS dns(config::DefaultFakeDNSConfig(),
              std::make_shared<logger::Logger>(logger::ERROR + 1, nullptr,
                                               [](std::string_view) {}, true));
  // Port 0 lets the system choose a free port, which LocalPort() reports for the dig command
  // below.
  ASSERT_FALSE(dns.Start("127.0.0.1:0"));
  const std::string dig = "/usr/bin/dig @127.0.0.1 -p " + std::to_string(dns.LocalPort()) +
                          " +tries=1 +time=3 +noall +answer +comments ";
  struct Case {
    const char* args;
    const char* want;  // substrings, in order
  } cases[] = {
      {"dig.example A", "status: NOERROR"},
      {"dig.example A", "dig.example.\t\t3600\tIN\tA\t198.18.0.1"},
      {"dig.example AAAA", "dig.example.\t\t3600\tIN\tAAAA\tfc00::"},
      {"-x 198.18.0.1", "1.0.18.198.in-addr.arpa. 3600\tIN\tPTR\tdig.example."},
      {"-x 198.18.0.200", "status: NXDOMAIN"},
      {"dig.example MX", "status: NXDOMAIN"},
      {"dig.example A", "flags: qr aa rd ra;"},
  };
  for (const auto& c : cases) {
    std::string out = run(dig + c.args);
    EXPECT_NE(out.find(c.want), std::string::npos) << c.args << "\n" << out;
  }
}

}  // namespace
}  // namespace fakedns
