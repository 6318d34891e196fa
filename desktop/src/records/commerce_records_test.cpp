/*
 * Feeds JSON text for the shop and configuration replies to the reader, checking the exact error
 * or, for accepted input, the resulting values. Shared text fragments hold the members that stay
 * the same, so each case shows just the part under test. Beyond single replies, the node test
 * reads whole vectors to show how an error in one element surfaces. Several cases pin down
 * leniency as much as strictness: unknown keys, empty replies and out-of-range ports must all be
 * read.
 */
#include <gtest/gtest.h>

#include "records/commerce_records.h"
#include "records/test_support.h"

namespace {

using records::testing::expect_cases;
using records::testing::from_value_text;

// Has neither braces nor a port, so each case closes the object itself and picks its own port
// value.
const std::string kNodeHead =
    R"("group_id":"g","group_name":"n","domain":"d","agent_protocol":"ws","area":"hk","score":4)";

TEST(CommerceRecords, NodeInfoResponse) {
  // A wrong type is reported ahead of missing keys: {"group_id":12} names the integer although six
  // other required members are absent. With a valid group_id, the error names the next absent
  // field in schema order, group_name.
  expect_cases<records::NodeInfoResponse>({
      {"{" + kNodeHead + R"(,"port":443})", ""},
      {"{" + kNodeHead + R"(,"port":443,"tags":null})", "invalid type: null, expected a sequence"},
      {"{" + kNodeHead + R"(,"port":443,"extra":null})", ""},
      {"{" + kNodeHead + R"(,"port":443,"tags":["a",1]})", "invalid type: integer `1`, expected a string"},
      {"{" + kNodeHead + R"(,"port":443.0})", "invalid type: floating point `443.0`, expected i32"},
      {"{" + kNodeHead + R"(,"port":2147483648})", "invalid value: integer `2147483648`, expected i32"},
      {"{" + kNodeHead + R"(,"port":70000})", ""},
      {"{" + kNodeHead + R"(,"port":-1})", ""},
      {R"({"group_id":12})", "invalid type: integer `12`, expected a string"},
      {R"({"group_id":"g"})", "missing field `group_name`"},
      {R"(["g","n","d",443,"ws","hk",4.5])", ""},
      {R"(["g","n","d",443,"ws","hk"])", "invalid length 6, expected struct NodeInfoResponse with 9 elements"},
      {R"(["g","n","d",443,"ws","hk",4.5,[],null,1])", "invalid length 10, expected fewer elements in array"},
  });
  auto r = from_value_text<records::NodeInfoResponse>("{" + kNodeHead + R"(,"port":443})");
  ASSERT_TRUE(r.ok());
  // The text holds the integer 4, which a double member accepts; the reverse, 443.0 for the
  // integer port, is refused.
  EXPECT_EQ(r->score, 4.0);
  EXPECT_TRUE(r->tags.empty());
  EXPECT_FALSE(r->extra);

  // A list fails as a whole on its first bad element.
  auto list = records::read<std::vector<records::NodeInfoResponse>>(nlohmann::json::parse(
      "[{" + kNodeHead + R"(,"port":1},{"group_id":"g","group_name":"n","domain":"d","port":1,)"
      R"("agent_protocol":"ws","score":1},{)" + kNodeHead + R"(,"port":1}])"));
  // The second of the three nodes lacks area. Its error becomes the error of the whole read,
  // without an index, and the valid first node is not returned.
  ASSERT_FALSE(list.ok());
  EXPECT_EQ(list.error(), "missing field `area`");
  // An object is not taken as a list of one; the reader calls it a map in the message.
  auto not_list = records::read<std::vector<records::NodeInfoResponse>>(nlohmann::json::parse("{}"));
  ASSERT_FALSE(not_list.ok());
  EXPECT_EQ(not_list.error(), "invalid type: map, expected a sequence");
}

TEST(CommerceRecords, AppConfigAndVersion) {
  // One complete entry, with all five required members, to be placed inside the configs array.
  const std::string cfg = R"({"config_key":"k","config_value":"v","value_type":"t","category":"c","description":"d"})";
  // Errors inside an entry come through unchanged, so a missing description is reported as if the
  // entry had been read alone. Entries may use the list form too, and four elements then fail
  // against AppConfig's five.
  expect_cases<records::AppConfigResponse>({
      {R"({"configs":[]})", ""},
      {R"({"configs":[)" + cfg + "]}", ""},
      {"{}", "missing field `configs`"},
      {R"({"configs":null})", "invalid type: null, expected a sequence"},
      {R"({"configs":[{"config_key":"k","config_value":"v","value_type":"t","category":"c"}]})",
       "missing field `description`"},
      {R"({"configs":[["k","v","t","c"]]})", "invalid length 4, expected struct AppConfig with 5 elements"},
      {R"([])", "invalid length 0, expected struct AppConfigResponse with 1 element"},
      {R"([[]])", ""},
  });
  // Leaves out needs_update and enable_purchase, which the cases below add, omit or give a wrong
  // type.
  const std::string v =
      R"("platform":"p","latest_version":"2","min_version":"1","update_message":"u",)"
      R"("download_url":"d","release_notes":"r","force_update":false,"current_version":"1")";
  // The last four inputs are not objects or lists at all; the error then names the JSON kind found
  // and the struct expected, with no field name.
  expect_cases<records::CheckVersionResponse>({
      {"{" + v + R"(,"needs_update":true,"enable_purchase":true})", ""},
      {"{" + v + R"(,"needs_update":true})", "missing field `enable_purchase`"},
      {"{" + v + R"(,"needs_update":"true","enable_purchase":true})",
       "invalid type: string \"true\", expected a boolean"},
      {"{" + v + R"(,"needs_update":1,"enable_purchase":true})", "invalid type: integer `1`, expected a boolean"},
      {R"("text")", "invalid type: string \"text\", expected struct CheckVersionResponse"},
      {"3", "invalid type: integer `3`, expected struct CheckVersionResponse"},
      {"true", "invalid type: boolean `true`, expected struct CheckVersionResponse"},
      {"null", "invalid type: null, expected struct CheckVersionResponse"},
  });
}

TEST(CommerceRecords, PackagesAndPlatforms) {
  // The number 1990 suits price because it is a double, while 30.5 is refused for the integer
  // valid_days.
  expect_cases<records::PackageItem>({
      {R"({"id":"p","package_name":"n","package_type":2,"price":1990,"traffic_size":10737418240})", ""},
      {R"({"id":"p","package_name":"n","traffic_size":9223372036854775808})",
       "invalid value: integer `9223372036854775808`, expected i64"},
      {R"({"id":"p","package_name":"n","valid_days":30.5})", "invalid type: floating point `30.5`, expected i32"},
      {R"({"id":"p","package_name":"n","package_comment":null})", "invalid type: null, expected a string"},
      {R"(["p","n"])", ""},
      {R"(["p"])", "invalid length 1, expected struct PackageItem with 8 elements"},
  });
  auto p = from_value_text<records::PackageItem>(R"({"id":"p","package_name":"n"})");
  ASSERT_TRUE(p.ok());
  EXPECT_EQ(p->package_comment, "");
  EXPECT_EQ(p->price, 0.0);
  EXPECT_EQ(p->traffic_size, 0);
  EXPECT_EQ(p->valid_days, 0);
  // The one default that is not zero or empty, so it shows that the member initialiser is kept and
  // not overwritten with 0.
  EXPECT_EQ(p->package_type, 1);
  EXPECT_EQ(p->max_purchase_per_user, 0);
  // Repeats the check in list form, where package_type is missing because the list ends early and
  // not because a key is absent.
  auto a = from_value_text<records::PackageItem>(R"(["p","n"])");
  ASSERT_TRUE(a.ok());
  EXPECT_EQ(a->package_type, 1);
  EXPECT_EQ(from_value_text<records::PackageItem>(R"({"id":"p","package_name":"n","price":1990})")->price, 1990.0);

  // An empty pay_types passes but a missing one does not, and a single string is not wrapped into
  // a list.
  expect_cases<records::PaymentPlatform>({
      {R"({"platform":"x","display_name":"X","pay_types":[]})", ""},
      {R"({"platform":"x","display_name":"X"})", "missing field `pay_types`"},
      {R"({"platform":"x","display_name":"X","pay_types":"a"})", "invalid type: string \"a\", expected a sequence"},
      {R"(["x","X"])", "invalid length 2, expected struct PaymentPlatform with 3 elements"},
  });
}

TEST(CommerceRecords, CouponsOrdersCheckoutsAndStatus) {
  // Null is refused for valid, which is a plain bool, but accepted in the optional slots. The
  // five-element list fails because it lacks the sixth slot, not because of its nulls.
  expect_cases<records::ValidateCouponResponse>({
      {R"({"valid":false})", ""},
      {R"({"valid":null})", "invalid type: null, expected a boolean"},
      {"{}", "missing field `valid`"},
      {R"({"valid":true,"amount":100})", ""},
      {R"([true,null,null,null,null])", "invalid length 5, expected struct ValidateCouponResponse with 6 elements"},
  });
  EXPECT_EQ(from_value_text<records::ValidateCouponResponse>(R"({"valid":true,"amount":100})")->amount,
            std::optional<double>(100.0));

  // Everything an order requires except discount_amount, so adding or omitting that key decides
  // the result.
  const std::string order = R"("payment_order_id":"p","order_id":"o","status":"s","original_amount":1,"paid_amount":1)";
  // The amount 0 is accepted as a value, while leaving the key out is an error.
  expect_cases<records::CreatePaymentOrderResponse>({
      {"{" + order + R"(,"discount_amount":0})", ""},
      {"{" + order + "}", "missing field `discount_amount`"},
      {R"(["p","o","s",1,0,1,null])", "invalid length 7, expected struct CreatePaymentOrderResponse with 8 elements"},
  });

  // Being defaulted does not excuse a null: payment_platform is a plain string and rejects it,
  // while qrcode is a std::optional and takes it. The last list has nine elements for eight
  // fields.
  expect_cases<records::CreatePaymentCheckoutResponse>({
      {"{}", ""},
      {"[]", ""},
      {R"({"payment_platform":null})", "invalid type: null, expected a string"},
      {R"({"qrcode":null})", ""},
      {R"(["p","x",null,null,null,null,null,null,1])", "invalid length 9, expected fewer elements in array"},
  });

  // "Status" differs from "status" in case, so it is skipped as unknown; had it matched, the
  // number 1 would have failed as a string.
  expect_cases<records::PaymentOrderStatusResponse>({
      {"{}", ""},
      {"[]", ""},
      {R"({"created_at":"t","Status":1})", ""},
      {R"(["p","s",true,null,1])", "invalid length 5, expected fewer elements in array"},
      {R"({"is_paid":null})", "invalid type: null, expected a boolean"},
  });
  // An empty list supplies no elements, so all four members keep their initialisers.
  auto s = from_value_text<records::PaymentOrderStatusResponse>("[]");
  ASSERT_TRUE(s.ok());
  // The joined text is empty only if both strings are.
  EXPECT_EQ(s->payment_order_id + s->status, "");
  EXPECT_FALSE(s->is_paid);
  EXPECT_FALSE(s->message);
}

}  // namespace
