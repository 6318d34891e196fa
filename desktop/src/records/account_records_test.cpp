/*
 * Checks the account replies by feeding JSON text to the reader and comparing the exact error
 * wording, then looking at the values of inputs that were accepted. Each table pairs an input with
 * its expected error, and a pair with no message stands for input that must be read. The tables
 * cover object and list forms, missing and null members, wrong types and integer limits. Since the
 * messages contain type names and field counts, renaming a struct or adding a field means updating
 * them.
 */
#include <gtest/gtest.h>

#include "records/account_records.h"
#include "records/test_support.h"

namespace {

using records::testing::expect_cases;
using records::testing::from_value_text;

// Leaves out my_invite_code and gives balance as an integer, so reading it also exercises an
// absent optional and the step from integer to double.
const std::string kUser = R"({"id":"u1","email":"a@b","balance":12,"is_active":true})";

TEST(AccountRecords, LoginResponse) {
  // Keys match by exact case, so "Success" counts as missing, and unknown keys such as "data" are
  // skipped. A list that is too short reports the struct and its full size, while one that is too
  // long gets a different message without the struct's name.
  expect_cases<records::LoginResponse>({
      {"{}", "missing field `success`"},
      {R"({"success":true,"expires_in":3600})", ""},
      {R"({"success":true,"expires_in":3600.0})", "invalid type: floating point `3600.0`, expected i32"},
      {R"({"success":true,"expires_in":2147483648})", "invalid value: integer `2147483648`, expected i32"},
      {R"({"success":true})", "missing field `expires_in`"},
      {R"({"Success":true,"expires_in":1})", "missing field `success`"},
      {R"({"success":1,"expires_in":1})", "invalid type: integer `1`, expected a boolean"},
      {R"({"success":true,"expires_in":1,"user":null,"data":{"x":1}})", ""},
      {R"({"success":true,"expires_in":1,"user":"u"})", "invalid type: string \"u\", expected struct UserInfo"},
      {R"({"success":true,"expires_in":1,"user":{"id":"u","balance":1,"is_active":true}})",
       "missing field `email`"},
      {R"({"success":true,"expires_in":1,"user":["u","e",1.5,false]})",
       "invalid length 4, expected struct UserInfo with 5 elements"},
      {R"([true,null,null,3600])", ""},
      {R"([true,null,null])", "invalid length 3, expected struct LoginResponse with 4 elements"},
      {R"([true,null,null,3600,1])", "invalid length 5, expected fewer elements in array"},
      {R"("ok")", "invalid type: string \"ok\", expected struct LoginResponse"},
      // both wrong: "expires_in" sorts before "success"
      {R"({"success":"yes","expires_in":"1"})", "invalid type: string \"1\", expected i32"},
  });
  // Splices kUser in as the nested object, so the outer and inner records are read in one pass.
  auto r = from_value_text<records::LoginResponse>(
      R"({"success":true,"expires_in":-1,"token":"t","user":)" + kUser + "}");
  // Stops the test here on failure, printing the reader's error, because the lines below use the
  // value.
  ASSERT_TRUE(r.ok()) << r.error();
  EXPECT_EQ(r->expires_in, -1);
  EXPECT_EQ(r->token, std::optional<std::string>("t"));
  ASSERT_TRUE(r->user);
  EXPECT_EQ(r->user->balance, 12.0);
  EXPECT_FALSE(r->user->my_invite_code);
}

TEST(AccountRecords, UserInfoReadsAndWritesAllFiveMembers) {
  expect_cases<records::UserInfo>({
      {kUser, ""},
      {R"({"id":"u","email":"e","is_active":true})", "missing field `balance`"},
      {R"({"id":"u","email":"e","balance":1,"is_active":1})", "invalid type: integer `1`, expected a boolean"},
      {R"({"id":7,"email":"e","balance":1,"is_active":true})", "invalid type: integer `7`, expected a string"},
      {R"({"id":"u","email":"e","balance":1,"is_active":true,"my_invite_code":null})", ""},
  });
  // Positional initialisation: the values follow the declaration order id, email, balance,
  // is_active, my_invite_code.
  records::UserInfo u{"u1", "a@b", 12, true, std::nullopt};
  // nlohmann::json sorts object keys by default, so the text is alphabetical and not in the order
  // to_json assigns them. The balance prints as 12.0 because the member is a double.
  EXPECT_EQ(records::to_json(u).dump(),
            R"({"balance":12.0,"email":"a@b","id":"u1","is_active":true,"my_invite_code":null})");
  u.my_invite_code = "INV";
  EXPECT_EQ(records::to_json(u)["my_invite_code"], "INV");
}

// Runs one table against any registration reply. The expected messages are built from the schema's
// own kName, so a reply reported under a sibling's name would fail.
template <class T>
void registration_cases() {
  // A null message is refused because the member is a plain string, yet null is fine for token and
  // user in the list form. Dropping the last of five elements gives length 4, even though the
  // values before it are valid.
  expect_cases<T>({
      {R"({"success":true,"message":"m","expires_in":1})", ""},
      {R"({"success":true,"expires_in":1})", "missing field `message`"},
      {R"({"success":true,"message":null,"expires_in":1})", "invalid type: null, expected a string"},
      {R"([true,"m",null,null,1])", ""},
      {R"([true,"m",null,null])",
       "invalid length 4, expected struct " + std::string(records::Schema<T>::kName) + " with 5 elements"},
      {"null", "invalid type: null, expected struct " + std::string(records::Schema<T>::kName)},
  });
}

TEST(AccountRecords, RegistrationRepliesShareOneLayoutUnderTheirOwnNames) {
  registration_cases<records::RegisterResponse>();
  registration_cases<records::BindEmailResponse>();
  registration_cases<records::GuestRegisterResponse>();
}

TEST(AccountRecords, UserBasicInfoResponseDefaultsAndTail) {
  // The default replaces only an absent key: my_invite_code may be missing but not null, whereas
  // token and expire_at accept null because they are std::optional. The two lists near the end
  // hold 18 and 19 elements, one exactly full and one too long by a single element.
  expect_cases<records::UserBasicInfoResponse>({
      {R"({"id":"u","email":"e","is_active":true})", ""},
      {R"({"id":"u","email":"e","is_active":true,"my_invite_code":null})",
       "invalid type: null, expected a string"},
      {R"({"id":"u","email":"e","is_active":true,"token":null,"expire_at":null})", ""},
      {R"({"id":"u","email":"e","is_active":true,"total_traffic":9223372036854775807})", ""},
      {R"({"id":"u","email":"e","is_active":true,"total_traffic":9223372036854775808})",
       "invalid value: integer `9223372036854775808`, expected i64"},
      {R"({"id":"u","email":"e","is_active":true,"score":4})", ""},
      {R"({"id":"u","email":"e","is_active":true,"speed_limit":1.0})",
       "invalid type: floating point `1.0`, expected i32"},
      {R"(["u","e",true])", ""},
      {R"(["u","e"])", "invalid length 2, expected struct UserBasicInfoResponse with 18 elements"},
      {R"(["u","e",true,"c",1,2,null,3,4,5,6,null,null,null,null,null,7,null])", ""},
      {R"(["u","e",true,"c",1,2,null,3,4,5,6,null,null,null,null,null,7,null,0])",
       "invalid length 19, expected fewer elements in array"},
  });
  // Only the three required keys are given, so every value checked below comes from a member
  // initialiser.
  auto r = from_value_text<records::UserBasicInfoResponse>(R"({"id":"u","email":"e","is_active":true})");
  ASSERT_TRUE(r.ok());
  EXPECT_EQ(r->my_invite_code, "");
  // Adds the members to check several zero defaults at once.
  EXPECT_EQ(r->balance + r->commission + r->score, 0.0);
  EXPECT_EQ(r->total_traffic + r->used_traffic + r->speed_limit + r->package_type, 0);
  // Passes only if all seven optionals are empty, since one that is set makes the whole expression
  // true.
  EXPECT_FALSE(r->token || r->expire_at || r->package_expire_at || r->sales_code ||
               r->last_login_at || r->last_login_ip || r->package_name);
}

TEST(AccountRecords, DeviceCaptchaEmailAndEventReplies) {
  // The list case drops md5, the last of five required entries, and so fails on length where the
  // object form names the missing key.
  expect_cases<records::RegisterDeviceResponse>({
      {R"({"success":true,"message":"m","is_new":false,"device_id":"d","md5":"x"})", ""},
      {R"({"success":true,"message":"m","is_new":false,"device_id":5,"md5":"x"})",
       "invalid type: integer `5`, expected a string"},
      {R"({"success":true,"message":"m","is_new":false,"device_id":"d"})", "missing field `md5`"},
      {R"([true,"m",false,"d"])", "invalid length 4, expected struct RegisterDeviceResponse with 5 elements"},
  });
  expect_cases<records::VerificationCodeResponse>({
      {R"({"captcha_id":"c","captcha_image":"i","expires_in":60})", ""},
      {R"(["c","i"])", "invalid length 2, expected struct VerificationCodeResponse with 3 elements"},
  });
  expect_cases<records::VerificationEmailResponse>({
      {R"({"success":false,"message":"m","expires_in":60})", ""},
      {R"({"success":false,"expires_in":60})", "missing field `message`"},
  });
  expect_cases<records::TrackEventResponse>({
      {R"({"success":true,"event_id":"e"})", ""},
      {R"({"success":true,"event_id":12})", "invalid type: integer `12`, expected a string"},
      {R"([true])", "invalid length 1, expected struct TrackEventResponse with 2 elements"},
  });
}

}  // namespace
