// Package and payment commands through the dispatcher against the fake back end: the exact
// envelope for every kind of reply, parameters byte for byte (floats stay floats) and the bearer.
#include <gtest/gtest.h>

#include "command_suite.h"

namespace {

using encrypted_http::testing::shared_key_text;
using nlohmann::json;
using testing_support::Err;
using testing_support::Header;
using testing_support::Ok;
using testing_support::SentParams;

// Drives the package, coupon and payment commands from page arguments to the envelope the page
// gets back. A test first scripts the fake back end's replies, then invokes commands through the
// dispatcher and its worker pool, and takes the logged requests back to compare method, parameters
// and bearer. Script, Invoke and Next must stay in step: replies are used up in the order they
// were scripted, and requests are read back in the order they were sent. The tables hold the wire
// data, the test bodies the checks.
class CommerceCommands : public testing_support::CommandSuite<CommerceCommands> {
 public:
  // Starts the back end with the shared test key and no rpc cases; Script() passes the same key
  // again along with a test's own cases.
  static json config() { return {{"key", shared_key_text()}}; }

};

// A package as the back end sends it. Its integer price 30 has to come out as 30.0 below, while
// traffic_size, which is 100 * 2^30 and too large for 32 bits, stays an integer.
const json kPackage = {{"id", "p1"}, {"package_name", "月卡"}, {"package_comment", "c"}, {"price", 30},
                       {"traffic_size", 107374182400}, {"valid_days", 30}, {"package_type", 2},
                       {"max_purchase_per_user", 1}};
// The same package as the page receives it, with keys renamed: package_name becomes name and
// max_purchase_per_user becomes maxPurchase.
const json kPackageAnswer = {{"comment", "c"}, {"id", "p1"}, {"maxPurchase", 1}, {"name", "月卡"},
                             {"packageType", 2}, {"price", 30.0}, {"traffic", 107374182400}, {"validDays", 30}};
// Platforms pass through with their keys unchanged, so this value serves both as reply and as
// expected answer.
const json kPlatform = {{"platform", "stripe"}, {"display_name", "Card"}, {"pay_types", {"card", "wallet"}}};

// For one row, scripts four or five replies to the same command and replays them in that order,
// checking envelope and request after each call. A row with an empty wrong_text has no reply of a
// wrong shape: get_user_payment_orders hands back the result as it came, even the plain text
// "any".
TEST_F(CommerceCommands, EveryKindOfReplyGivesItsEnvelope) {
  struct Case {
    std::string command;
    json args;
    std::string method;
    // SentParams() parses and dumps again, which sorts the keys, so this text lists them
    // alphabetically whatever order was sent. Number forms such as 30.0 survive that step.
    std::string params;  // the text sent
    json result;
    json answer;  // its "value"
    // Fixed start of this command's error texts; the reason is appended to it.
    std::string prefix;
    // A successful reply whose result the command cannot read; not used when wrong_text is empty.
    json wrong_shape;
    std::string wrong_text;  // exact, or a prefix when it ends in ": "
  };
  // A record may come as an object or as an array in field order: {"C", 12.5} fills coupon_code
  // and order_amount. A null coupon_code or an empty status is left out of the request, yet an
  // empty coupon_code is sent as "". Empty params for the order list become page 1 and page_size
  // 20, while 0 and -5 go out as given.
  const Case cases[] = {
      {"get_packages", json::object(), "quorvane.webview.get_packages", "{}", json::array({kPackage}),
       json::array({kPackageAnswer}), "获取套餐列表失败: ", json::array({kPackage, {{"id", "p2"}}}),
       "Failed to parse packages response: "},
      {"get_packages", json::object(), "quorvane.webview.get_packages", "{}",
       {{"data", {{"x", 1}}}, {"list", {kPackage}}, {"items", json::array()}}, json::array({kPackageAnswer}),
       "获取套餐列表失败: ", {{"items", {7}}}, "Failed to parse packages response: "},
      {"get_packages", json::object(), "quorvane.webview.get_packages", "{}", {{"total", 1}}, json::array(),
       "获取套餐列表失败: ", {{"packages", {nullptr}}}, "Failed to parse packages response: "},
      {"get_packages", json::object(), "quorvane.webview.get_packages", "{}", 5, json::array(),
       "获取套餐列表失败: ", {{"data", json::array({{{"id", 1}}})}}, "Failed to parse packages response: "},
      {"get_enabled_payment_platforms", json::object(), "getEnabledPaymentPlatforms", "{}",
       {{"platforms", {kPlatform}}, {"x", 1}}, json::array({kPlatform}), "获取支付平台失败: ",
       json::array({kPlatform}), "Missing 'platforms' field in response"},
      {"get_enabled_payment_platforms", json::object(), "getEnabledPaymentPlatforms", "{}",
       {{"platforms", json::array()}}, json::array(), "获取支付平台失败: ", {{"platforms", nullptr}},
       "Failed to parse payment platforms response: "},
      {"validate_coupon", {{"params", {{"coupon_code", " abc "}, {"order_amount", 30}}}}, "validateCoupon",
       R"({"coupon_code":" abc ","order_amount":30.0})", {{"valid", false}},
       {{"amount", nullptr}, {"coupon_id", nullptr}, {"discount_amount", nullptr}, {"final_amount", nullptr},
        {"message", nullptr}, {"valid", false}},
       "验证优惠券失败: ", {{"valid", "yes"}}, "Failed to parse validate coupon response: "},
      {"validate_coupon", {{"params", {"C", 12.5}}}, "validateCoupon", R"({"coupon_code":"C","order_amount":12.5})",
       {{"valid", true}, {"coupon_id", "c1"}, {"amount", 12.5}, {"discount_amount", 2}, {"final_amount", 10.5},
        {"message", "ok"}},
       {{"amount", 12.5}, {"coupon_id", "c1"}, {"discount_amount", 2.0}, {"final_amount", 10.5}, {"message", "ok"},
        {"valid", true}},
       "验证优惠券失败: ", json::array(), "Failed to parse validate coupon response: "},
      {"create_payment_order",
       {{"params", {{"order_id", "o1"}, {"original_amount", 30}, {"order_snapshot", "{\"id\":\"p1\"}"},
                    {"coupon_code", ""}}}},
       "createPaymentOrder",
       R"({"coupon_code":"","order_id":"o1","order_snapshot":"{\"id\":\"p1\"}","original_amount":30.0})",
       {{"payment_order_id", "po1"}, {"order_id", "o1"}, {"status", "pending"}, {"original_amount", 30},
        {"discount_amount", 0}, {"paid_amount", 30}},
       {{"discount_amount", 0.0}, {"message", nullptr}, {"order_id", "o1"}, {"original_amount", 30.0},
        {"paid_amount", 30.0}, {"payment_order_id", "po1"}, {"payment_url", nullptr}, {"status", "pending"}},
       "创建支付订单失败: ", {{"payment_order_id", "po1"}}, "Failed to parse create payment order response: "},
      {"create_payment_order", {{"params", {"o2", 9.9, "s", nullptr}}}, "createPaymentOrder",
       R"({"order_id":"o2","order_snapshot":"s","original_amount":9.9})",
       {{"payment_order_id", "po2"}, {"order_id", "o2"}, {"status", "paid"}, {"original_amount", 9.9},
        {"discount_amount", 0.5}, {"paid_amount", 9.4}, {"payment_url", "https://pay.example/x"}, {"message", "m"}},
       {{"discount_amount", 0.5}, {"message", "m"}, {"order_id", "o2"}, {"original_amount", 9.9},
        {"paid_amount", 9.4}, {"payment_order_id", "po2"}, {"payment_url", "https://pay.example/x"},
        {"status", "paid"}},
       "创建支付订单失败: ", "no", "Failed to parse create payment order response: "},
      {"create_payment_checkout", {{"params", {{"payment_order_id", "po1"}}}}, "createPaymentCheckout",
       R"({"payment_order_id":"po1"})", json::object(),
       {{"message", nullptr}, {"pay_url", nullptr}, {"payment_order_id", ""}, {"payment_platform", ""},
        {"qrcode", nullptr}, {"session_id", nullptr}, {"session_url", nullptr}, {"trade_no", nullptr}},
       "创建支付Checkout失败: ", {{"qrcode", 5}}, "Failed to parse create payment checkout response: "},
      {"create_payment_checkout", {{"params", {"po1", "alipay"}}}, "createPaymentCheckout",
       R"({"payment_order_id":"po1","payment_type":"alipay"})",
       {{"payment_order_id", "po1"}, {"payment_platform", "x"}, {"session_id", "s"}, {"session_url", "u"},
        {"trade_no", "t"}, {"qrcode", "q"}, {"pay_url", "p"}, {"message", "m"}},
       {{"message", "m"}, {"pay_url", "p"}, {"payment_order_id", "po1"}, {"payment_platform", "x"},
        {"qrcode", "q"}, {"session_id", "s"}, {"session_url", "u"}, {"trade_no", "t"}},
       "创建支付Checkout失败: ", 1, "Failed to parse create payment checkout response: "},
      {"get_payment_order_status", {{"paymentOrderId", "po1"}}, "getPaymentOrderStatus",
       R"({"payment_order_id":"po1"})", {{"status", "pending"}},
       {{"is_paid", false}, {"message", nullptr}, {"payment_order_id", ""}, {"status", "pending"}},
       "获取支付订单状态失败: ", {{"is_paid", "yes"}}, "Failed to parse payment order status response: "},
      {"get_user_payment_orders", {{"params", json::object()}}, "getUserPaymentOrders",
       R"({"page":1,"page_size":20})", {{"orders", {{{"id", 1}}}}, {"total_pages", 3}, {"x", 1.0}},
       {{"orders", {{{"id", 1}}}}, {"total_pages", 3}, {"x", 1.0}}, "获取订单列表失败: ", nullptr, ""},
      {"get_user_payment_orders", {{"params", {0, -5, ""}}}, "getUserPaymentOrders", R"({"page":0,"page_size":-5})",
       "any", "any", "获取订单列表失败: ", nullptr, ""},
      {"get_user_payment_orders", {{"params", {{"page", 2}, {"status", "paid"}}}}, "getUserPaymentOrders",
       R"({"page":2,"page_size":20,"status":"paid"})", json::array(), json::array(), "获取订单列表失败: ",
       nullptr, ""},
  };

  // The token is kept between commands and has to be set before the loop, since the requests below
  // are checked for it. Setting it sends nothing, or the first Next() would return that request.
  ASSERT_EQ(Invoke("set_jwt_token", json{{"token", "T-pay"}}), Ok({{"message", "JWT token set"}}));
  for (const Case& c : cases) {
    SCOPED_TRACE(c.command + " " + c.args.dump());
    // Pairs an action of the back end with the envelope it must lead to. Code 401 becomes
    // UNAUTHORIZED and loses its message, code 500 keeps its message, and an HTTP failure shows
    // both status and body.
    std::vector<std::pair<json, json>> outcomes = {
        {{{"result", c.result}}, Ok(c.answer)},
        {Error(500, "boom 失败"), Err(c.prefix + "RPC error: boom 失败")},
        {Error(401, "denied"), Err(c.prefix + "UNAUTHORIZED")},
        {{{"status", 503}, {"body", "maintenance window"}}, Err(c.prefix + "HTTP 503 Service Unavailable: maintenance window")},
    };
    if (!c.wrong_text.empty()) outcomes.push_back({{{"result", c.wrong_shape}}, Err(c.prefix + c.wrong_text)});
    json sequence = json::array();
    for (const auto& o : outcomes) sequence.push_back(o.first);
    // One reply is used per request, so a command that asked twice would shift the later replies
    // of its row by one.
    Script({{c.method, sequence}});
    for (const auto& [action, envelope] : outcomes) {
      SCOPED_TRACE(action.dump());
      json got = Invoke(c.command, c.args);
      const std::string fixed = c.prefix + c.wrong_text;
      // Holds for the wrong-shape outcome when its text ends in ": ", where the tail is not
      // pinned. For get_packages the fixed part is "获取套餐列表失败: Failed to parse packages response:
      // ". "Missing 'platforms' field in response" has no such tail and is compared whole in the
      // other branch.
      if (envelope == Err(fixed) && c.wrong_text.ends_with(": ")) {
        // The reader's own wording follows the fixed text.
        ASSERT_EQ(got["ok"], false) << got;
        // An accepted call has no error text to read as a string, hence the fatal check before
        // this.
        EXPECT_TRUE(got["error"].get<std::string>().starts_with(fixed)) << got;
        // The bare prefix is not enough; some reason has to follow it.
        EXPECT_GT(got["error"].get<std::string>().size(), fixed.size()) << got;
      } else {
        EXPECT_EQ(got, envelope);
        // JSON equality takes 30 and 30.0 as equal, so the dumped texts are compared as well.
        if (got["ok"] == true) EXPECT_EQ(got["value"].dump(), c.answer.dump());  // floats written as floats
      }
      // Taken once per call, failed calls included, to keep the log in step with the loop.
      json logged = Next();
      EXPECT_EQ(logged["request"]["method"], c.method);
      EXPECT_EQ(SentParams(logged), c.params);
      // This also covers the call after the 401 reply: it still carries T-pay, so an unauthorized
      // answer does not drop the token.
      EXPECT_EQ(Header(logged, "Authorization"), "Bearer T-pay");
    }
  }
}

// Arguments that do not fit are turned down before a request leaves. One valid call at the end
// serves as a marker for that.
TEST_F(CommerceCommands, RefusedArgumentsSendNothing) {
  Script({{"getPaymentOrderStatus", {{"result", {{"is_paid", true}}}}}});
  // Covers arrays that are too short or too long, a text where a number belongs, and missing
  // fields and keys. A page of 1.0 is refused although it is a whole number, and 2147483648 is one
  // more than a signed 32-bit integer holds.
  const std::pair<const char*, const char*> rows[] = {
      {"validate_coupon", R"({"params":["C"]})"},
      {"validate_coupon", R"({"params":["C",1,2]})"},
      {"validate_coupon", R"({"params":{"coupon_code":"C","order_amount":"30"}})"},
      {"validate_coupon", R"({"params":"C"})"},
      {"create_payment_order", R"({"params":{"order_id":"o","original_amount":1}})"},
      {"create_payment_order", R"({"params":["o",1,"s"]})"},
      {"create_payment_checkout", R"({"params":{"payment_type":"x"}})"},
      {"get_user_payment_orders", R"({"params":{"page":1.5}})"},
      {"get_user_payment_orders", R"({"params":{"page":1.0}})"},
      {"get_user_payment_orders", R"({"params":{"page_size":2147483648}})"},
      {"get_user_payment_orders", R"({"params":[1,2]})"},
      {"get_user_payment_orders", R"({})"},
      {"get_payment_order_status", R"({})"},
      {"get_payment_order_status", R"({"paymentOrderId":5})"},
  };
  for (const auto& [command, args] : rows) {
    SCOPED_TRACE(std::string(command) + " " + args);
    // The refusal alone is checked here, not its wording.
    EXPECT_EQ(Invoke(command, args)["ok"], false);
  }
  // Had a refused call reached the back end, its request would come first in the log and Next()
  // would return it instead of the one for "m".
  EXPECT_EQ(Invoke("get_payment_order_status", json{{"paymentOrderId", "m"}})["ok"], true);
  EXPECT_EQ(SentParams(Next()), R"({"payment_order_id":"m"})");  // nothing was sent before it
}

}  // namespace
