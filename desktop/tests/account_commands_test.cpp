// Account commands through the dispatcher against the fake back end: what each sends, what the
// page receives for every kind of reply, the token and bearer rules, and the shared client's lock.
#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <limits>

#include "command_suite.h"

namespace {

using encrypted_http::testing::shared_certdir;
using encrypted_http::testing::shared_key_text;
using nlohmann::json;
using testing_support::Err;
using testing_support::Header;
using testing_support::Ok;
using testing_support::Without;

// Script and Next are static and use backend_, so the fake back end is one object shared by the
// fixture's tests, not one per test. A test therefore scripts the methods it needs first, and
// takes each request it causes with Next, because an unread request would be the one the following
// Next returns.
class AccountCommands : public testing_support::CommandSuite<AccountCommands> {
 public:
  static json config() { return {{"key", shared_key_text()}}; }

 protected:
  // Replaces the whole configuration, so the key has to go along with the new replies. In rpc each
  // back-end method name maps either to one action, which answers however many calls come, or to
  // an array of actions, which are used up one per call in order.
  static void Script(const json& rpc) { backend_->set_config({{"key", shared_key_text()}, {"rpc", rpc}}); }
  // Hands out logged requests one at a time, in the order they were sent. A call whose value is
  // dropped is still needed: it steps over a request the test doesn't check, so that the next read
  // lines up with the next command.
  static json Next() { return backend_->next_request(); }
  // Proves that nothing else was sent before: the next logged request is this marker call's.
  void ExpectNothingSentBefore(const std::string& what) {
    // Only the logged request of this marker matters, not its reply, so the method need not be
    // scripted. The check works only where the commands under test don't send
    // quorvane.verification_code themselves.
    Invoke("get_verification_code");
    EXPECT_EQ(Next()["request"]["method"], "quorvane.verification_code") << what;
  }
  // Builds the scripted action for an RPC-level error, as opposed to a status and body pair, which
  // stands for an HTTP failure. Code 401 comes back to the page as UNAUTHORIZED, and so do some
  // messages under other codes; otherwise the message is passed on after "RPC error: ".
  static json Error(int code, const std::string& message) {
    return {{"error", {{"code", code}, {"message", message}}}};
  }
};

// Serves both as the back end's reply and as the page's expected answer, since the command passes
// on exactly these three members.
const json kCaptcha = {{"captcha_id", "c1"}, {"captcha_image", "data:image/png;base64,AAAA"}, {"expires_in", 300}};

// Each back-end command, for each kind of reply: the exact envelope, the parameters and the
// bearer header of its request.
TEST_F(AccountCommands, EveryKindOfReplyGivesItsEnvelope) {
  // One back-end command with its request and its successful reply. The fields result and answer
  // are kept apart because a reply is reshaped on the way: unlisted members are dropped and absent
  // optional ones appear as null.
  struct Case {
    std::string command;
    json args;
    std::string method;
    // Whether the request must carry the Authorization header. Where this is false the header must
    // be absent, even though a token is stored at that time.
    bool bearer;
    json params;  // as the back end must receive them
    json result;  // a successful reply
    json answer;  // what the page receives for it
    std::string prefix;
    std::string what;     // of "Failed to parse <what> response: "
    std::string missing;  // a required member, left out for the wrong shape
  };
  // Has an unlisted member and lacks my_invite_code, so one object covers both reshaping rules:
  // user_answer has no "extra" and gives the invite code as null.
  const json user = {{"id", "u1"}, {"email", "a@x.test"}, {"balance", 12}, {"is_active", true}, {"extra", 1}};
  const json user_answer = {{"balance", 12.0}, {"email", "a@x.test"}, {"id", "u1"}, {"is_active", true},
                            {"my_invite_code", nullptr}};
  // The order of the cases matters, because the stored token runs on from one to the next.
  // register_device is given J-dev, login's reply stores L-1, register's has no token and changes
  // nothing, and guest_register's stores G-1. So bind_email's first request carries "Bearer G-1",
  // and its other five carry B-1 from its own first reply.
  const Case cases[] = {
      {"register_device",
       {{"params", {{"os", "linux"}, {"device_id", "dev-1"}, {"is_emulator", false}}}, {"jwtToken", "J-dev"}},
       "quorvane.register_device", true,
       {{"device_id", "dev-1"}, {"is_emulator", false}, {"os", "linux"}},
       {{"success", true}, {"message", "ok"}, {"is_new", true}, {"device_id", "dev-1"}, {"md5", "m5"}, {"x", 1}},
       {{"success", true}, {"message", "ok"}, {"is_new", true}, {"device_id", "dev-1"}, {"md5", "m5"}},
       "注册设备失败: ", "register device", "md5"},
      {"login",
       {{"params", {{"email", "a@x.test"}, {"password", "pw"}, {"captcha_id", "c1"}, {"captcha_code", "42"}}}},
       "quorvane.login", false,
       {{"captcha_code", "42"}, {"captcha_id", "c1"}, {"email", "a@x.test"}, {"password", "pw"}},
       {{"success", true}, {"token", "L-1"}, {"user", user}, {"expires_in", 3600}, {"message", "dropped"}},
       {{"success", true}, {"token", "L-1"}, {"user", user_answer}, {"expires_in", 3600}},
       "登录失败: ", "login", "expires_in"},
      {"register",
       {{"params", {{"email", "n@x.test"}, {"password", "pw"}, {"verify_code", "123456"}, {"invite_code", "INV"}}}},
       "quorvane.register", false,
       {{"email", "n@x.test"}, {"invite_code", "INV"}, {"password", "pw"}, {"verify_code", "123456"}},
       {{"success", false}, {"message", "exists"}, {"expires_in", 0}},
       {{"success", false}, {"message", "exists"}, {"token", nullptr}, {"user", nullptr}, {"expires_in", 0}},
       "注册失败: ", "register", "message"},
      {"guest_register",
       {{"params", {{"device_id", "dev-1"}, {"sales_invite_code", "S1"}}}},
       "quorvane.guest_register", false,
       {{"device_id", "dev-1"}, {"sales_invite_code", "S1"}},
       {{"success", true}, {"message", "welcome"}, {"token", "G-1"},
        {"user", {{"id", "g"}, {"email", "g@guest"}, {"balance", 0.5}, {"is_active", false}, {"my_invite_code", "MY"}}},
        {"expires_in", 60}},
       {{"success", true}, {"message", "welcome"}, {"token", "G-1"},
        {"user", {{"balance", 0.5}, {"email", "g@guest"}, {"id", "g"}, {"is_active", false}, {"my_invite_code", "MY"}}},
        {"expires_in", 60}},
       "游客注册失败: ", "guest register", "success"},
      {"bind_email",
       {{"params", {{"email", "b@x.test"}, {"password", "pw2"}, {"verify_code", "654321"}}}},
       "quorvane.bind_email", true,
       {{"email", "b@x.test"}, {"password", "pw2"}, {"verify_code", "654321"}},
       {{"success", true}, {"message", "bound"}, {"token", "B-1"}, {"user", nullptr}, {"expires_in", 60}},
       {{"success", true}, {"message", "bound"}, {"token", "B-1"}, {"user", nullptr}, {"expires_in", 60}},
       "绑定邮箱失败: ", "bind email", "expires_in"},
      {"get_verification_code", {{"params", {{"ignored", true}}}, {"x", 1}}, "quorvane.verification_code", false,
       json::object(), kCaptcha, kCaptcha, "获取验证码失败: ", "verification code", "captcha_image"},
      {"send_email_verification",
       {{"params", {{"email", "n@x.test"}, {"captcha_id", "c1"}, {"captcha_code", "42"}}}},
       "quorvane.verification_email", false,
       {{"captcha_code", "42"}, {"captcha_id", "c1"}, {"email", "n@x.test"}},
       {{"success", false}, {"message", "too often"}, {"expires_in", 60}},
       {{"success", false}, {"message", "too often"}, {"expires_in", 60}},
       "发送邮箱验证码失败: ", "email verification", "message"},
  };

  // Stores a token before the first case so that register_device, which brings its own jwtToken,
  // has to replace one: its requests must show J-dev and not T0.
  ASSERT_EQ(Invoke("set_jwt_token", json{{"token", "T0"}}), Ok({{"message", "JWT token set"}}));
  std::string token = "T0";
  for (const Case& c : cases) {
    SCOPED_TRACE(c.command);
    // The successful reply comes first, so any token it brings is already in force for the five
    // failures after it, which must leave it alone. Two of them end as UNAUTHORIZED by different
    // routes: code 401 whatever its message, and code -32000 through a message that starts with
    // "Unauthorized".
    const std::pair<json, json> outcomes[] = {
        {{{"result", c.result}}, Ok(c.answer)},
        {Error(500, "boom 失败"), Err(c.prefix + "RPC error: boom 失败")},
        {Error(401, "denied"), Err(c.prefix + "UNAUTHORIZED")},
        {Error(-32000, "Unauthorized: token expired"), Err(c.prefix + "UNAUTHORIZED")},
        {{{"status", 503}, {"body", "maintenance window"}}, Err(c.prefix + "HTTP 503 Service Unavailable: maintenance window")},
        {{{"result", Without(c.result, c.missing)}},
         Err(c.prefix + "Failed to parse " + c.what + " response: missing field `" + c.missing + "`")},
    };
    // The actions go under one method as an array in the order of outcomes, so the n-th call below
    // gets the n-th reply. An extra or missing call would shift each later envelope.
    json sequence = json::array();
    for (const auto& o : outcomes) sequence.push_back(o.first);
    Script({{c.method, sequence}});
    // A jwtToken argument is stored before the request goes out, so the expectation has to change
    // before the first call of the case, not after it.
    if (c.args.contains("jwtToken")) token = c.args["jwtToken"];
    for (const auto& [action, envelope] : outcomes) {
      SCOPED_TRACE(action.dump());
      EXPECT_EQ(Invoke(c.command, c.args), envelope);
      json logged = Next();
      EXPECT_EQ(logged["request"]["method"], c.method);
      EXPECT_EQ(logged["request"]["params"], c.params);
      // An absent header is read as JSON null. Both branches are wrapped in json because the
      // conditional operator needs a common type for a string and a null.
      EXPECT_EQ(Header(logged, "Authorization"), c.bearer ? json("Bearer " + token) : json(nullptr));
      // Follows the header check because a token from a reply counts only from the next request
      // on. The string test skips answers whose token is null or absent, such as register's, since
      // those keep the stored token.
      if (envelope["ok"] == true && c.answer.value("token", json()).is_string()) token = c.answer["token"];
    }
  }
}

// Arguments the reader refuses: the shell's text, and nothing reaches the back end.
TEST_F(AccountCommands, RefusedArgumentsSendNothing) {
  Script({{"quorvane.verification_code", {{"result", kCaptcha}}}});
  // The arguments are raw text rather than a json object, which would sort the keys and so lose
  // the order in which the page wrote them.
  struct Row {
    std::string command;
    std::string args;
    std::string reason;
  };
  // An array must have one element per field, optional ones included: four elements for register
  // are refused although the fifth may be null. Too short an array names the struct and its size,
  // while too long a one only says that fewer were expected. In an object, null for a required
  // string is a type error, whereas leaving the member out is a missing field.
  const Row rows[] = {
      {"login", R"({})", "command login missing required key params"},
      {"login", R"({"params":["a","b","c"]})", "invalid length 3, expected struct LoginParams with 4 elements"},
      {"login", R"({"params":["a","b","c","d","e"]})", "invalid length 5, expected fewer elements in array"},
      {"login", R"({"params":{"email":"a","captcha_id":"c","captcha_code":"d"}})", "missing field `password`"},
      {"login", R"({"params":"a"})", "invalid type: string \"a\", expected struct LoginParams"},
      {"login", R"({"params":{"email":"a","password":null,"captcha_id":"c","captcha_code":"d"}})",
       "invalid type: null, expected a string"},
      {"register", R"({"params":{"email":"a","password":"p","verify_code":"v","invite_code":5}})",
       "invalid type: integer `5`, expected a string"},
      // Read as a JSON value: of two wrong members the one whose key sorts first is reported.
      {"login", R"({"params":{"password":1,"email":"a","captcha_id":true,"captcha_code":"d"}})",
       "invalid type: boolean `true`, expected a string"},
      {"register", R"({"params":["a","p","v",null]})", "invalid length 4, expected struct RegisterParams with 5 elements"},
      {"guest_register", R"({"params":["dev"]})", "invalid length 1, expected struct GuestRegisterParams with 2 elements"},
      {"guest_register", R"({"params":null})", "invalid type: null, expected struct GuestRegisterParams"},
      {"bind_email", R"({"params":{"email":"a","verify_code":"v"}})", "missing field `password`"},
      {"bind_email", R"({"params":["a","p"]})", "invalid length 2, expected struct BindEmailParams with 3 elements"},
      {"send_email_verification", R"({"params":{"email":"a","captcha_id":"c","captcha_code":null}})",
       "invalid type: null, expected a string"},
      {"send_email_verification", R"({"params":["a","c"]})",
       "invalid length 2, expected struct EmailVerifyParams with 3 elements"},
      {"send_email_verification", R"({"params":7})", "invalid type: integer `7`, expected struct EmailVerifyParams"},
      {"register_device", R"({"params":["linux","d",null,null,null,null]})",
       "invalid length 6, expected struct RegisterDeviceParamsInput with 7 elements"},
      {"register_device", R"({"params":["linux","d",null,null,null,null,null,null]})",
       "invalid length 8, expected fewer elements in array"},
      {"register_device", R"({"params":{}})", "missing field `os`"},
      {"register_device", R"({"params":{"os":"linux"}})", "missing field `device_id`"},
      {"register_device", R"({"params":{"os":"linux","device_id":"d","is_emulator":"no"}})",
       "invalid type: string \"no\", expected a boolean"},
      {"register_device", R"({"jwtToken":"t"})", "command register_device missing required key params"},
  };
  for (const Row& r : rows) {
    SCOPED_TRACE(r.command + " " + r.args);
    // The text names `params` as the bad argument in each row, even where the key itself is absent
    // and where register_device got only a jwtToken.
    EXPECT_EQ(Invoke(r.command, r.args), Err("invalid args `params` for command `" + r.command + "`: " + r.reason));
  }
  // One marker after the loop covers all rows, because a request sent by any of them would be read
  // here before the marker's own.
  ExpectNothingSentBefore("refused arguments");
}

// The forms the reader accepts, by the parameters the back end receives.
TEST_F(AccountCommands, AcceptedArgumentFormsSendTheGivenFieldsOnly) {
  // Each method has a single action, so it can answer several rows. The replies hold just what the
  // reader requires, with empty strings where a value doesn't matter, because this test looks at
  // the request and at "ok" alone.
  Script({{"quorvane.login", {{"result", {{"success", true}, {"expires_in", 1}}}}},
          {"quorvane.register", {{"result", {{"success", true}, {"message", ""}, {"expires_in", 1}}}}},
          {"quorvane.guest_register", {{"result", {{"success", true}, {"message", ""}, {"expires_in", 1}}}}},
          {"quorvane.bind_email", {{"result", {{"success", true}, {"message", ""}, {"expires_in", 1}}}}},
          {"quorvane.verification_email", {{"result", {{"success", true}, {"message", ""}, {"expires_in", 1}}}}},
          {"quorvane.register_device",
           {{"result", {{"success", true}, {"message", ""}, {"is_new", false}, {"device_id", "d"}, {"md5", ""}}}}}});
  // Raw text again, and here it is essential: one login row has the key "email" twice, which a
  // json object could not hold.
  struct Row {
    std::string command;
    std::string args;
    json params;
  };
  const json login = {{"captcha_code", "4"}, {"captcha_id", "3"}, {"email", "1"}, {"password", "2"}};
  // Has no key at all for the invite codes, since an optional field that is absent or null must
  // not be sent, not even as null. It also fits bind_email, whose three fields are the same.
  const json reg = {{"email", "e"}, {"password", "p"}, {"verify_code", "v"}};
  // Array elements are taken by position, so the full register_device row fixes the order: os,
  // device_id, os_version, device_model, device_name, app_version, is_emulator. In an object the
  // last of two equal keys wins, so email "x" then "1" sends "1", and unknown members are ignored.
  // An empty string and false count as given values and are sent, unlike null.
  const Row rows[] = {
      {"login", R"({"params":["1","2","3","4"]})", login},
      {"login", R"({"params":{"captcha_code":"4","captcha_id":"3","email":"1","password":"2","extra":[1]}})", login},
      {"login", R"({"params":{"email":"x","password":"2","captcha_id":"3","captcha_code":"4","email":"1"}})", login},
      {"login", R"({"params":{"email":"","password":"","captcha_id":"","captcha_code":""}})",
       {{"captcha_code", ""}, {"captcha_id", ""}, {"email", ""}, {"password", ""}}},
      {"register", R"({"params":{"email":"e","password":"p","verify_code":"v"}})", reg},
      {"register", R"({"params":{"email":"e","password":"p","verify_code":"v","invite_code":null}})", reg},
      {"register", R"({"params":["e","p","v",null,null]})", reg},
      {"register", R"({"params":{"email":"e","password":"p","verify_code":"v","invite_code":""}})",
       {{"email", "e"}, {"invite_code", ""}, {"password", "p"}, {"verify_code", "v"}}},
      {"register", R"({"params":{"email":"e","password":"p","verify_code":"v","sales_invite_code":"S"}})",
       {{"email", "e"}, {"password", "p"}, {"sales_invite_code", "S"}, {"verify_code", "v"}}},
      {"register", R"({"params":["e","p","v","I","S"]})",
       {{"email", "e"}, {"invite_code", "I"}, {"password", "p"}, {"sales_invite_code", "S"}, {"verify_code", "v"}}},
      {"guest_register", R"({"params":["dev",null]})", {{"device_id", "dev"}}},
      {"guest_register", R"({"params":{"device_id":"dev","sales_invite_code":null}})", {{"device_id", "dev"}}},
      {"bind_email", R"({"params":["e","p","v"]})", reg},
      {"send_email_verification", R"({"params":["m","c","a"]})",
       {{"captcha_code", "a"}, {"captcha_id", "c"}, {"email", "m"}}},
      {"register_device", R"({"params":{"os":"linux","device_id":"d"}})", {{"device_id", "d"}, {"os", "linux"}}},
      {"register_device", R"({"params":["linux","d",null,null,null,null,null]})", {{"device_id", "d"}, {"os", "linux"}}},
      {"register_device", R"({"params":["linux","d","12","box","desk","1.0",true]})",
       {{"app_version", "1.0"}, {"device_id", "d"}, {"device_model", "box"}, {"device_name", "desk"},
        {"is_emulator", true}, {"os", "linux"}, {"os_version", "12"}}},
      {"register_device", R"({"params":{"os":"","device_id":"","device_name":"","is_emulator":false}})",
       {{"device_id", ""}, {"device_name", ""}, {"is_emulator", false}, {"os", ""}}},
  };
  for (const Row& r : rows) {
    SCOPED_TRACE(r.command + " " + r.args);
    EXPECT_EQ(Invoke(r.command, r.args)["ok"], true);
    EXPECT_EQ(Next()["request"]["params"], r.params);
  }
}

// The token from the request log: stored by sign-in replies whatever their `success`, carried
// only by the bearer methods, passed to the profile call as a parameter, kept on refusals and
// cleared only by set_jwt_token without one. Nothing reaches the console.
TEST_F(AccountCommands, TokenAndBearerRules) {
  const json profile = {{"id", "u"}, {"email", "e"}, {"is_active", true}, {"token", "P"}};
  // The first login reply reports failure yet brings a token, and the second reports success with
  // a null one. Together they show that the token member, not `success`, decides what is stored.
  Script({{"quorvane.login", json::array({{{"result", {{"success", false}, {"token", "tok-SECRET-4"}, {"expires_in", 1}}}},
                                          {{"result", {{"success", true}, {"token", nullptr}, {"expires_in", 1}}}}})},
          {"quorvane.bind_email", Error(401, "expired")},
          {"quorvane.verification_code", {{"result", kCaptcha}}},
          {"quorvane.verification_email",
           {{"result", {{"success", true}, {"message", "sent"}, {"expires_in", 60}}}}},
          {"quorvane.webview.get_user_info", {{"result", profile}}},
          {"quorvane.register_device", Error(7, "rejected")}});
  ::testing::internal::CaptureStdout();
  ::testing::internal::CaptureStderr();

  // Gives the first login a token to replace, and a stored token that its own request must not
  // carry.
  EXPECT_EQ(Invoke("set_jwt_token", json{{"token", "before"}}), Ok({{"message", "JWT token set"}}));
  const std::string login = R"({"params":["e@x.test","pw-SECRET-1","c1","cap-SECRET-2"]})";
  EXPECT_EQ(Invoke("login", login),
            Ok({{"success", false}, {"token", "tok-SECRET-4"}, {"user", nullptr}, {"expires_in", 1}}));
  EXPECT_EQ(Header(Next(), "Authorization"), nullptr);
  // A reply without a token keeps the stored one.
  EXPECT_EQ(Invoke("login", login), Ok({{"success", true}, {"token", nullptr}, {"user", nullptr}, {"expires_in", 1}}));
  // Steps over the second login's request so that the loop below starts with bind_email's.
  Next();

  const json bearer = "Bearer tok-SECRET-4";
  struct Call {
    std::string command;
    std::string args;
    json authorization;
  };
  // The first two calls are answered with errors, and that is part of the check: bind_email gets a
  // 401, and register_device straight after it must still send the same bearer.
  const Call calls[] = {
      {"bind_email", R"({"params":["e","code-SECRET-3","654321"]})", bearer},
      {"register_device", R"({"params":{"os":"linux","device_id":"d"}})", bearer},
      {"get_verification_code", "{}", nullptr},
      {"send_email_verification", R"({"params":["e","c1","cap-SECRET-2"]})", nullptr},
  };
  for (const auto& c : calls) {
    SCOPED_TRACE(c.command);
    // The envelope is not compared, since this loop is about headers; a request is logged whether
    // its reply is a result or an error.
    Invoke(c.command, c.args);
    EXPECT_EQ(Header(Next(), "Authorization"), c.authorization);
  }
  EXPECT_EQ(Invoke("bind_email", R"({"params":["e","p","v"]})"), Err("绑定邮箱失败: UNAUTHORIZED"));
  Next();

  // The profile call carries the token as its parameter only.
  EXPECT_EQ(Invoke("get_user_info")["value"]["token"], "P");
  json profile_call = Next();
  EXPECT_EQ(profile_call["request"]["method"], "quorvane.webview.get_user_info");
  // Comes after a second 401 to bind_email, so it also shows that repeated refusals leave the
  // token from the first login in place.
  EXPECT_EQ(profile_call["request"]["params"], json({{"token", "tok-SECRET-4"}}));
  EXPECT_EQ(Header(profile_call, "Authorization"), nullptr);

  // An empty token is stored as given; without one the header goes.
  const std::pair<std::string, json> stores[] = {
      {R"({"token":""})", "Bearer "}, {R"({"token":null})", nullptr}, {R"({"token":"x"})", "Bearer x"}, {"{}", nullptr}};
  // The order of the rows carries meaning: null follows "" and {} follows "x", so each clearing
  // has a stored token to remove. An empty token is different from none and gives the header
  // "Bearer " with nothing after the space.
  for (const auto& [args, authorization] : stores) {
    SCOPED_TRACE(args);
    EXPECT_EQ(Invoke("set_jwt_token", args), Ok({{"message", "JWT token set"}}));
    EXPECT_EQ(Invoke("register_device", R"({"params":["linux","d",null,null,null,null,null]})"),
              Err("注册设备失败: RPC error: rejected"));
    EXPECT_EQ(Header(Next(), "Authorization"), authorization);
  }

  // These commands print nothing at all, so no token, password, code or key either.
  EXPECT_EQ(::testing::internal::GetCapturedStdout() + ::testing::internal::GetCapturedStderr(), "");
}

// Has no token, which makes get_user_info ask for the basic information again. The traffic numbers
// give the remaining value in kFirstAnswer: 100 - 30 = 70.
const json kFirst = {{"id", "u1"}, {"email", "first@x.test"}, {"is_active", true}, {"my_invite_code", "INV"},
                     {"balance", 1.5}, {"commission", 2}, {"total_traffic", 100}, {"used_traffic", 30},
                     {"speed_limit", 10}, {"score", 4.5}, {"expire_at", "E1"}, {"sales_code", "S"},
                     {"last_login_at", "L"}, {"last_login_ip", "192.0.2.1"}, {"package_type", 2},
                     {"package_name", "Gold"}};
// The page's object for kFirst without a token.
const json kFirstAnswer = {{"id", "u1"}, {"email", "first@x.test"}, {"is_active", true}, {"my_invite_code", "INV"},
                           {"balance", 1.5}, {"commission", 2.0}, {"token", ""}, {"total_traffic", 100},
                           {"used_traffic", 30}, {"remaining_traffic", 70}, {"speed_limit", 10}, {"score", 4.5},
                           {"expire_at", "E1"}, {"sales_code", "S"}, {"last_login_at", "L"},
                           {"last_login_ip", "192.0.2.1"}, {"package_type", 2}, {"package_name", "Gold"}};
// Shows what stands in for each optional field: numbers become zero and most absent texts become
// null, but my_invite_code becomes an empty string. The remaining traffic is then 0 - 0 = 0.
const json kMinimalAnswer = {{"id", "u"}, {"email", "e"}, {"is_active", false}, {"my_invite_code", ""},
                             {"balance", 0.0}, {"commission", 0.0}, {"token", "R"}, {"total_traffic", 0},
                             {"used_traffic", 0}, {"remaining_traffic", 0}, {"speed_limit", 0}, {"score", 0.0},
                             {"expire_at", nullptr}, {"sales_code", nullptr}, {"last_login_at", nullptr},
                             {"last_login_ip", nullptr}, {"package_type", 0}, {"package_name", nullptr}};

// Takes its object by value, so shared constants such as kFirst stay as they are. Members in
// changes overwrite or are added; a null is stored as null and does not remove the member.
json With(json j, const json& changes) {
  j.update(changes);
  return j;
}

// get_user_info's calls, scripted per path: the methods in the order sent, and the answer.
TEST_F(AccountCommands, UserInformationPaths) {
  const std::string profile = "quorvane.webview.get_user_info", basic = "quorvane.get_user_basic_info";
  // Differs from kFirst in id, email, is_active, package_name and sales_code too, so a refill that
  // took over more than it should would show in the answer.
  const json refill = {{"id", "u2"}, {"email", "second@x.test"}, {"is_active", false}, {"token", "R-tok"},
                       {"total_traffic", 500}, {"used_traffic", 600}, {"score", 9}, {"speed_limit", 20},
                       {"package_name", "Other"}, {"sales_code", "S2"}};
  // Only the token, the traffic figures, the score, the speed limit and the expiry come from the
  // second reply. Its lack of an expiry therefore turns E1 into null, while the name and codes
  // stay the first reply's. The remaining traffic is worked out anew and may go below zero: 500 -
  // 600 = -100.
  const json refilled = With(kFirstAnswer, {{"token", "R-tok"}, {"total_traffic", 500}, {"used_traffic", 600},
                                            {"remaining_traffic", -100}, {"score", 9.0}, {"speed_limit", 20},
                                            {"expire_at", nullptr}});
  // One route through get_user_info, with the replies it meets, the calls it must make and the
  // envelope it must end in.
  struct Path {
    std::string name;
    std::optional<std::string> stored;  // set_jwt_token before the call; nullopt clears
    std::string args;
    json rpc;
    std::vector<std::string> sent;  // methods in order
    json envelope;
  };
  // With a stored token the profile is asked first, and basic only if that fails; without one the
  // profile is skipped. If the values obtained have an empty or absent token, basic is asked once
  // more to refill them. So a failed profile followed by a basic reply without a token makes three
  // calls. A failed refill is no error, but when no first values were obtained the last call's
  // error is returned.
  const Path paths[] = {
      {"profile with a token: one call", "T", "{}",
       {{profile, {{"result", With(kFirst, {{"token", "P"}})}}}},
       {profile},
       Ok(With(kFirstAnswer, {{"token", "P"}}))},
      {"profile with an empty token: refilled", "T", "{}",
       {{profile, {{"result", With(kFirst, {{"token", ""}})}}}, {basic, {{"result", refill}}}},
       {profile, basic},
       Ok(refilled)},
      {"profile fails, basic without token: basic twice, the second's fields", "T", "{}",
       {{profile, Error(500, "profile broke")},
        {basic, json::array({{{"result", kFirst}}, {{"result", refill}}})}},
       {profile, basic, basic},
       Ok(refilled)},
      {"refill fails: the first values with an empty token", "T", "{}",
       {{profile, {{"result", kFirst}}}, {basic, Error(401, "no")}},
       {profile, basic},
       Ok(kFirstAnswer)},
      {"package_expire_at wins over expire_at", "T", "{}",
       {{profile, {{"result", With(kFirst, {{"token", "P"}, {"package_expire_at", "PE"}})}}}},
       {profile},
       Ok(With(kFirstAnswer, {{"token", "P"}, {"expire_at", "PE"}}))},
      {"only the back end's required fields", "T", "{}",
       {{profile, {{"result", {{"id", "u"}, {"email", "e"}, {"is_active", false}, {"token", "R"}}}}}},
       {profile},
       Ok(kMinimalAnswer)},
      {"no stored token: no profile call, basic refused", std::nullopt, "{}",
       {{basic, Error(401, "who")}},
       {basic},
       Err("获取用户信息失败: UNAUTHORIZED")},
      {"no stored token: basic twice without a credential", std::nullopt, "{}",
       {{basic, json::array({{{"result", kFirst}}, {{"result", refill}}})}},
       {basic, basic},
       Ok(refilled)},
      {"both fail: only the second error", "T", R"({"jwtToken":"given"})",
       {{profile, Error(500, "profile broke")}, {basic, {{"status", 503}, {"body", "down"}}}},
       {profile, basic},
       Err("获取用户信息失败: HTTP 503 Service Unavailable: down")},
      {"both fail: a wrong shape", "T", "{}",
       {{profile, Error(500, "profile broke")}, {basic, {{"result", Without(kFirst, "is_active")}}}},
       {profile, basic},
       Err("获取用户信息失败: Failed to parse user info response: missing field `is_active`")},
      {"profile of the wrong shape, basic refused by message", "T", "{}",
       {{profile, {{"result", Without(kFirst, "email")}}}, {basic, Error(3, "Authorization header required")}},
       {profile, basic},
       Err("获取用户信息失败: UNAUTHORIZED")},
  };
  for (const Path& p : paths) {
    SCOPED_TRACE(p.name);
    // Runs for each path because the one before may have left another token: the row with jwtToken
    // "given" stores that in place of T. The empty object clears the token.
    Invoke("set_jwt_token", p.stored ? json{{"token", *p.stored}} : json::object());
    Script(p.rpc);
    EXPECT_EQ(Invoke("get_user_info", p.args), p.envelope);
    // The token expected in the requests: the jwtToken argument if there is one, otherwise the
    // stored token, otherwise an empty string, which goes unused because such paths make no
    // profile call.
    const std::string token = json::parse(p.args).value("jwtToken", p.stored.value_or(""));
    for (const auto& method : p.sent) {
      json logged = Next();
      EXPECT_EQ(logged["request"]["method"], method);
      // The two methods carry the token differently: basic has it in the header with empty
      // parameters, and the profile has it as a parameter with no header.
      const bool bearer = method == basic && p.stored;
      EXPECT_EQ(Header(logged, "Authorization"), bearer ? json("Bearer " + token) : json(nullptr));
      EXPECT_EQ(logged["request"]["params"], method == profile ? json({{"token", token}}) : json::object());
    }
    // The loop reads only as many requests as the path lists, so this is what catches one call too
    // many, such as a refill after a profile that already had a token.
    ExpectNothingSentBefore(p.name);
  }

  // A given token stays stored after every call failed.
  Invoke("set_jwt_token", json{{"token", "T"}});
  // Every method fails, so no reply can supply a token. The header on register_device can then
  // only come from the jwtToken argument given to the failed call.
  Script({{profile, Error(1, "x")}, {basic, Error(1, "y")}, {"quorvane.register_device", Error(1, "z")}});
  EXPECT_EQ(Invoke("get_user_info", json{{"jwtToken", "kept"}}), Err("获取用户信息失败: RPC error: y"));
  // Steps over the profile and basic requests, in that order, to reach register_device's.
  Next();
  Next();
  Invoke("register_device", R"({"params":["linux","d",null,null,null,null,null]})");
  EXPECT_EQ(Header(Next(), "Authorization"), "Bearer kept");
}

// A plain int64_t subtraction would overflow for some of these rows, which is undefined behaviour
// for signed integers, so the result must stop at the nearest bound instead.
TEST_F(AccountCommands, RemainingTrafficIsTheDifferenceHeldAtTheBounds) {
  constexpr int64_t kMax = std::numeric_limits<int64_t>::max(), kMin = std::numeric_limits<int64_t>::min();
  // Rows come in pairs around each bound. -1 - kMax is exactly kMin and fits, while -2 - kMax is
  // one lower and is held at kMin. Likewise (kMax - 1) - (-1) is exactly kMax, while kMax - (-1)
  // is held there. The row kMin, kMin must give 0, which rules out negating the used value first,
  // as -kMin doesn't fit.
  const std::tuple<int64_t, int64_t, int64_t> rows[] = {
      {100, 30, 70}, {100, 130, -30}, {kMax, -1, kMax}, {kMin, 1, kMin}, {-1, kMax, kMin},
      {kMax, kMax, 0}, {kMin, kMin, 0}, {0, kMin, kMax}, {-2, kMax, kMin}, {kMax - 1, -1, kMax}};
  for (const auto& [total, used, remaining] : rows) {
    SCOPED_TRACE(std::to_string(total) + " - " + std::to_string(used));
    // A stored token is needed for the profile call to be made at all, and the reply's own token
    // "P" prevents a refill. Each row therefore sends exactly one request, which the Next below
    // takes.
    Invoke("set_jwt_token", json{{"token", "T"}});
    Script({{"quorvane.webview.get_user_info",
             {{"result", {{"id", "u"}, {"email", "e"}, {"is_active", true}, {"token", "P"},
                          {"total_traffic", total}, {"used_traffic", used}}}}}});
    EXPECT_EQ(Invoke("get_user_info")["value"]["remaining_traffic"], remaining);
    Next();
  }
}

// Back-end commands take the shared client's lock in turn: a held reply holds up the next
// command's request, get_user_info's calls stay together, and the endpoint commands, which
// take no lock, answer meanwhile.
TEST_F(AccountCommands, BackendCommandsRunOneAtATime) {
  // The login reply is held until a file with this name exists, so creating it is how the test
  // lets the login finish.
  const std::string release = shared_certdir() + "/release-login";
  // A file left from an earlier run would release the login at once and nothing would queue.
  // Removing a file that isn't there is not an error.
  std::filesystem::remove(release);
  // The profile fails and kFirst has no token, so get_user_info makes its longest run of calls,
  // three in all. That gives the waiting captcha command two gaps in which it could wrongly slip
  // in.
  Script({{"quorvane.login", {{"hold", release}, {"result", {{"success", true}, {"token", "L"}, {"expires_in", 1}}}}},
          {"quorvane.webview.get_user_info", Error(500, "x")},
          {"quorvane.get_user_basic_info", {{"result", kFirst}}},
          {"quorvane.verification_code", {{"result", kCaptcha}}}});
  Invoke("set_jwt_token", json{{"token", "T"}});
  auto login = Start("login", R"({"params":["a","b","c","d"]})");
  // Seeing the login's request proves that it has the lock before anything else starts; otherwise
  // get_user_info might get there first.
  ASSERT_EQ(Next()["request"]["method"], "quorvane.login");
  auto info = Start("get_user_info");
  // Waiting until get_user_info is queued before starting the next command fixes their order, so
  // the sequence of requests checked below doesn't depend on thread timing.
  ASSERT_TRUE(WaitForQueue(1));
  auto captcha = Start("get_verification_code");
  ASSERT_TRUE(WaitForQueue(2));

  // These two calls return while the login is still held and two commands wait. If they needed the
  // lock, the test would stop here, as the file that releases it is created only afterwards.
  EXPECT_EQ(Invoke("set_server", R"({"params":{"address":"https://backend.test:1","ip":"127.0.0.9"}})"),
            Ok({{"success", true}, {"address", "https://backend.test:1"}, {"ip", "127.0.0.9"}}));
  EXPECT_EQ(Invoke("get_current_server"), Ok({{"address", "https://backend.test:1"}, {"ip", "127.0.0.9"}}));

  { std::ofstream(release).put('\n'); }
  // Waits for the login to finish. Its token L replaces the T stored at the start, before the lock
  // passes on.
  EXPECT_EQ(login->Get()["value"]["token"], "L");
  // The held login's token reached the calls queued behind it.
  for (const std::string method : {"quorvane.webview.get_user_info", "quorvane.get_user_basic_info",
                                   "quorvane.get_user_basic_info", "quorvane.verification_code"}) {
    json logged = Next();
    EXPECT_EQ(logged["request"]["method"], method);
    // Of these methods only basic uses the bearer header, so that is where the new token can be
    // read. Had the queued command fixed its token when it was started, the header would show T.
    if (method == "quorvane.get_user_basic_info") {
      EXPECT_EQ(Header(logged, "Authorization"), "Bearer L");
    }
  }
  // Neither basic reply has a token, so the refill leaves it empty; L stays the stored credential
  // and is not put into the answer.
  EXPECT_EQ(info->Get()["value"]["token"], "");
  EXPECT_EQ(captcha->Get(), Ok(kCaptcha));
}

}  // namespace
