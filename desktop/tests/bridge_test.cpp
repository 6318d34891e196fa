// The bridge between the page and the native side: message parsing, the caller's origin, the
// plug-ins' permissions, the opener's allow-list and the envelope of every answer.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "platform/bridge.h"
#include "platform/opener.h"
#include "platform/origin.h"
#include "test_support.h"

namespace {

using testing_support::Err;
using testing_support::Ok;
using testing_support::Reply;

// Find gives the slice of the message that holds the value, without the blanks around it but with
// those inside. The repeated "email" key survives, so whoever reads the argument still sees both,
// and the brace inside the string "}" does not end its object.
TEST(BridgeMessage, KeepsEachArgumentsRawText) {
  auto m = platform::ParseMessage(
      R"({"cmd":"login","args":{"params":{"email":"a","email":"b"}, "n" : [1, {"x":"}"}] ,"s":"a\"b"}})");
  ASSERT_TRUE(m.has_value());
  EXPECT_EQ(m->cmd, "login");
  EXPECT_EQ(m->args.Find("params").raw, R"({"email":"a","email":"b"})");
  EXPECT_EQ(m->args.Find("n").raw, R"([1, {"x":"}"}])");
  EXPECT_EQ(m->args.Find("s").raw, R"("a\"b")");
  EXPECT_EQ(m->args.Find("absent").presence, platform::Args::Presence::kAbsent);
}

TEST(BridgeMessage, KeysAreMatchedAfterUnescapingAndDuplicatesAreSeen) {
  auto m = platform::ParseMessage(R"({"cmd":"x","args":{"jwt\u0054oken":"t","k":1,"k":2}})");
  ASSERT_TRUE(m.has_value());
  EXPECT_EQ(m->args.Find("jwtToken").raw, R"("t")");
  EXPECT_EQ(m->args.Find("k").presence, platform::Args::Presence::kDuplicate);
}

// A repeated "cmd" fails the whole message, unlike a repeated argument. Leaving out "args" is
// allowed and reads as an empty object, but "args" of another type is refused.
TEST(BridgeMessage, RefusesAnythingButTheEnvelope) {
  const char* bad[] = {
      "",
      "not json",
      "[]",
      R"({"args":{}})",
      R"({"cmd":5,"args":{}})",
      R"({"cmd":"x","args":[]})",
      R"({"cmd":"x","args":"{}"})",
      R"({"cmd":"x","cmd":"y"})",
      R"({"cmd":"x","args":{}} trailing)",
  };
  for (const char* text : bad) {
    SCOPED_TRACE(text);
    EXPECT_FALSE(platform::ParseMessage(text).has_value());
  }
  auto no_args = platform::ParseMessage(R"({"cmd":"vpn_status"})");
  ASSERT_TRUE(no_args.has_value());
  EXPECT_EQ(no_args->args.Find("x").presence, platform::Args::Presence::kAbsent);
}

TEST(Origin, OnlyTheApplicationsOwnOriginIsAllowed) {
  const std::vector<std::string> release{"app://localhost"};
  const std::vector<std::string> dev{"app://localhost", "http://localhost:1420"};
  struct Case {
    const char* uri;
    bool release;
    bool dev;
  };
  const Case cases[] = {
      {"app://localhost/index.html", true, true},
      {"app://localhost", true, true},
      {"app://localhost/deep/link?x=1#top", true, true},
      // The host of the application's own scheme is not folded: another spelling is another
      // origin to the web view; schemes and the hosts of web schemes are folded.
      {"APP://localhost/index.html", true, true},
      {"app://LOCALHOST/index.html", false, false},
      {"app://LocalHost/", false, false},
      {"HTTP://LOCALHOST:1420/", false, true},
      {"app://localhost:8080/", false, false},
      {"app://localhost.evil.example/", false, false},
      {"app://evil.example/localhost", false, false},
      {"http://localhost:1420/", false, true},
      {"http://localhost:14200/", false, false},
      {"https://localhost:1420/", false, false},
      {"http://127.0.0.1:1420/", false, false},
      {"file:///index.html", false, false},
      {"about:blank", false, false},
      {"data:text/html,<p>x", false, false},
      {"", false, false},
      {"app:localhost/index.html", false, false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.uri);
    EXPECT_EQ(platform::HasAllowedOrigin(c.uri, release), c.release);
    EXPECT_EQ(platform::HasAllowedOrigin(c.uri, dev), c.dev);
  }
}

// The scheme has to stand at the very start and end in a colon, so a leading blank, "xhttps:" and
// a bare "https" are all refused.
TEST(Opener, AllowListIsHttpHttpsMailtoTelInAnyCase) {
  struct Case {
    const char* url;
    bool openable;
  };
  const Case cases[] = {
      {"https://example.com/x", true}, {"http://example.com", true},
      {"HTTPS://EXAMPLE.COM", true},   {"mailto:someone@example.com", true},
      {"tel:+123456", true},           {"TeL:+1", true},
      {"file:///etc/passwd", false},   {"javascript:alert(1)", false},
      {"ftp://example.com", false},    {"app://localhost/", false},
      {"smb://host/share", false},     {"/usr/bin/xterm", false},
      {"https", false},                {"", false},
      {"xhttps://example.com", false}, {" https://example.com", false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.url);
    EXPECT_EQ(platform::IsOpenableUrl(c.url), c.openable);
    std::vector<std::string> launched;
    // The launcher answers with an error text, or with nullopt when it succeeded. An accepted
    // address has to reach it once and unchanged, capitals included.
    platform::Opener opener([&](const std::string& url) -> std::optional<std::string> {
      launched.push_back(url);
      return std::nullopt;
    });
    auto error = opener.Open(c.url);
    EXPECT_EQ(!error.has_value(), c.openable);
    EXPECT_EQ(launched.size() == 1 && launched[0] == c.url, c.openable);
  }
}

TEST(Opener, LauncherFailureIsReported) {
  platform::Opener opener([](const std::string&) { return std::optional<std::string>("no handler"); });
  EXPECT_EQ(opener.Open("https://example.com"), "no handler");
}

// A bridge with one allowed origin, one window and two plug-ins, of which one command is granted.
// Messages go in through Send; handled_ and shell_.opened record what really ran, so a test can
// tell a refusal from a call that ran and then failed.
class BridgeRouting : public ::testing::Test {
 protected:
  BridgeRouting()
      : opener_(platform::NewOpenerPlugin(true)),
        machine_id_(platform::NewMachineIdPlugin()),
        bridge_({"app://localhost"}, Permissions(), "main", {opener_.get(), machine_id_.get()},
                [this](platform::Call& call) {
                  // Returning false leaves the call unclaimed, and the bridge then answers
                  // "Command ... not found".
                  if (call.name != "known") return false;
                  handled_.push_back(call.name);
                  call.responder.Resolve("handled");
                  return true;
                }) {}

  static platform::Permissions Permissions() {
    platform::Permissions p;
    p.windows = {"main"};
    p.granted = {"opener.open_url"};
    return p;
  }

  nlohmann::json Send(const std::string& message, const std::string& uri = "app://localhost/index.html") {
    Reply reply;
    bridge_.Receive(message, uri, reply.MakeResponder(), &shell_);
    return reply.Get();
  }

  testing_support::FakeShell shell_;
  // Declared before bridge_, because members are built in this order and bridge_'s initializer
  // takes the raw pointers; it also means the bridge is destroyed before the plug-ins it points
  // to.
  std::unique_ptr<platform::Plugin> opener_, machine_id_;
  platform::Bridge bridge_;
  std::vector<std::string> handled_;
};

// One call is for the handler and one is a granted plug-in command; both would succeed from the
// right origin, so the refusal shows that the origin is checked before routing.
TEST_F(BridgeRouting, CallsFromAnotherOriginAreRefusedBeforeAnythingRuns) {
  for (const char* uri : {"https://evil.example/", "file:///tmp/x.html", "about:blank", ""}) {
    SCOPED_TRACE(uri);
    EXPECT_EQ(Send(R"({"cmd":"known","args":{}})", uri), Err(std::string(platform::kRefusedOrigin)));
    EXPECT_EQ(Send(R"({"cmd":"opener.open_url","args":{"url":"https://a.example"}})", uri),
              Err(std::string(platform::kRefusedOrigin)));
  }
  EXPECT_TRUE(handled_.empty());
  EXPECT_TRUE(shell_.opened.empty());
}

TEST_F(BridgeRouting, RoutesByNameAndRefusesTheRest) {
  EXPECT_EQ(Send(R"({"cmd":"known","args":{}})"), Ok("handled"));
  EXPECT_EQ(Send(R"({"cmd":"unknown","args":{}})"), Err("Command unknown not found"));
  // The opener plug-in exists, so the missing grant is what is reported; for "other.open_url" no
  // plug-in has the name and the answer is "not found".
  EXPECT_EQ(Send(R"({"cmd":"opener.nothing","args":{}})"),
            Err("opener.nothing not allowed by the window's permissions"));
  EXPECT_EQ(Send(R"({"cmd":"other.open_url","args":{}})"), Err("Command other.open_url not found"));
  EXPECT_EQ(Send("garbage"), Err(std::string(platform::kBadMessage)));
}

TEST_F(BridgeRouting, MachineIdentifierCommandIsNotGranted) {
  EXPECT_EQ(Send(R"({"cmd":"machine_id.get","args":{}})"),
            Err("machine_id.get not allowed by the window's permissions"));
}

TEST_F(BridgeRouting, OpenerOpensOnlyAllowedAddresses) {
  EXPECT_EQ(Send(R"({"cmd":"opener.open_url","args":{"url":"https://a.example/x"}})"), Ok(nullptr));
  EXPECT_EQ(Send(R"({"cmd":"opener.open_url","args":{"url":"file:///etc/passwd"}})"),
            Err(std::string(platform::kNotOpenable)));
  const std::string bad = "invalid args `url` for command `opener.open_url`: ";
  const std::pair<std::string, std::string> refused[] = {
      {"{}", bad + "command opener.open_url missing required key url"},
      {R"({"url":5})", bad + "invalid type: integer `5`, expected a string"},
      {R"({"url":null})", bad + "invalid type: null, expected a string"},
      {R"({"url":"https://a.example/y","url":"https://a.example/z"})", bad + "duplicate field `url`"},
      {R"({"url":)" + std::string(200, '[') + std::string(200, ']') + "}", bad + "recursion limit exceeded"},
  };
  for (const auto& [args, error] : refused) {
    EXPECT_EQ(Send(R"({"cmd":"opener.open_url","args":)" + args + "}"), Err(error)) << args;
  }
  // The list is compared whole: of all these calls, only the first may have reached the shell, so
  // neither of the duplicated addresses was opened.
  EXPECT_EQ(shell_.opened, std::vector<std::string>{"https://a.example/x"});
}

// The inner block destroys the responder unanswered; its end of life sends the rejection, so the
// caller is not left waiting.
TEST(Responder, DroppedWithoutAnAnswerRejects) {
  Reply reply;
  { platform::Responder r = reply.MakeResponder(); }
  EXPECT_EQ(reply.Get(), Err("command ended without a reply"));
}

TEST(Responder, AnswersOnceAndEscapesText) {
  Reply reply;
  {
    platform::Responder r = reply.MakeResponder();
    // The first answer counts and the later Resolve changes nothing. Quotes, line break and
    // "</script>" come back as they went in.
    r.Reject("say \"no\"\n</script>");
    r.Resolve("second answer is ignored");
  }
  EXPECT_EQ(reply.Get(), Err("say \"no\"\n</script>"));
}

}  // namespace
