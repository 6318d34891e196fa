/*
 * Checks the transport table and the address helpers without opening a connection. A stub
 * transport with an id shows which registration a lookup returns. The address test runs a table of
 * inputs through SplitHostPort, comparing both parts and the exact error text, then joins two
 * hosts.
 */
#include "internal/transport/transport.h"

#include <gtest/gtest.h>

namespace {

// The id tells apart two stubs that share a protocol name, which is what makes a replacement
// visible.
class Named final : public transport::Transport {
 public:
  Named(std::string name, int id) : name_(std::move(name)), id(id) {}
  transport::asio::awaitable<transport::DialResult> Dial(const transport::Context&,
                                                          std::string) override {
    co_return transport::DialResult{nullptr, errs::New("not dialled in this test")};
  }
  transport::Protocol Protocol() const override { return name_; }
  std::string name_;
  int id;
};

TEST(Factory, RegisterReplaceAndExactLookup) {
  transport::Factory f;
  f.Register(std::make_shared<Named>("tcp", 1));
  f.Register(std::make_shared<Named>("ws", 2));
  f.Register(std::make_shared<Named>("tcp", 3));
  ASSERT_NE(f.Get("tcp"), nullptr);
  // The downcast is valid because this test registers only Named objects. Id 3 shows that the
  // later "tcp" took the place of id 1.
  EXPECT_EQ(static_cast<Named&>(*f.Get("tcp")).id, 3);
  EXPECT_EQ(f.Get("TCP"), nullptr);
  EXPECT_EQ(f.Get("xyz"), nullptr);
  EXPECT_EQ(f.Get(""), nullptr);
  EXPECT_EQ(f.Names(), (std::vector<std::string>{"tcp", "ws"}));
}

TEST(Address, SplitHostPort) {
  struct Case {
    std::string in, host, port, err;
  };
  // In "::1:80" the last colon is at 3, which leaves "::1" as an unbracketed host with colons,
  // hence the refusal.
  const Case cases[] = {
      {"127.0.0.1:5080", "127.0.0.1", "5080", ""},
      {"example.com:443", "example.com", "443", ""},
      {"[::1]:80", "::1", "80", ""},
      {":80", "", "80", ""},
      {"host:", "host", "", ""},
      {"127.0.0.1", "", "", "address 127.0.0.1: missing port in address"},
      {"::1:80", "", "", "address ::1:80: too many colons in address"},
      {"[::1]", "", "", "address [::1]: missing port in address"},
      {"[::1]x:80", "", "", "address [::1]x:80: missing port in address"},
      {"[::1:80", "", "", "address [::1:80: missing ']' in address"},
      {"a]:80", "", "", "address a]:80: unexpected ']' in address"},
  };
  for (const auto& c : cases) {
    // Starting from "junk" proves that a failed split clears both outputs.
    std::string host = "junk", port = "junk";
    auto err = transport::SplitHostPort(c.in, host, port);
    EXPECT_EQ(err.Text(), c.err) << c.in;
    EXPECT_EQ(host, c.host) << c.in;
    EXPECT_EQ(port, c.port) << c.in;
  }
  EXPECT_EQ(transport::JoinHostPort("::1", "443"), "[::1]:443");
  EXPECT_EQ(transport::JoinHostPort("10.0.0.1", "80"), "10.0.0.1:80");
}

}  // namespace
