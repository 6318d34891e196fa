/*
 * Pairs plain structs with compile-time Schema tables, which give a type's name for error messages
 * and tie JSON keys to members. A reply can be an object, matched by key, or a list, matched by
 * the order of entries in kFields, so that order is part of the format. A required entry must be
 * present; an optional one may be absent or null in an object but keeps its slot in a list; a
 * defaulted one may also be left off a list's end. UserInfo is nested in the login and
 * registration replies and is also written back to JSON.
 */
#pragma once
// The back end's replies to the account, session, device, captcha, e-mail-code and usage-event
// methods. Defaults of defaulted fields are the member initialisers.
#include <cstdint>
#include <optional>
#include <string>
#include <tuple>

#include <nlohmann/json.hpp>

#include "records/reader.h"

namespace records {

// Has no constructors, so it can be brace-initialised by position; reordering the members changes
// what such code means.
struct UserInfo {
  std::string id;
  std::string email;
  double balance = 0;
  bool is_active = false;
  std::optional<std::string> my_invite_code;
};
// All five members; my_invite_code is null when there is none.
nlohmann::json to_json(const UserInfo& u);

struct LoginResponse {
  bool success = false;
  std::optional<std::string> token;
  // Absent or null leaves this empty, but a user that is present must be valid in full: one
  // without an email fails the whole login reply.
  std::optional<UserInfo> user;
  // Must be a JSON integer that fits 32 bits: 3600.0 and 2147483648 are both rejected, while -1 is
  // read as it stands.
  int32_t expires_in = 0;
};

// The three registration replies share one layout but stay separate types.
struct RegistrationReply {
  bool success = false;
  std::string message;
  std::optional<std::string> token;
  std::optional<UserInfo> user;
  int32_t expires_in = 0;
};
// Adds no members; the distinct type is what selects a Schema, and with it the name shown in
// errors.
struct RegisterResponse : RegistrationReply {};
struct BindEmailResponse : RegistrationReply {};
struct GuestRegisterResponse : RegistrationReply {};

struct UserBasicInfoResponse {
  std::string id;
  std::string email;
  bool is_active = false;
  // A plain string here, unlike the optional in UserInfo: an absent key gives an empty string, but
  // an explicit null is an error.
  std::string my_invite_code;
  double balance = 0;
  double commission = 0;
  std::optional<std::string> token;
  // 64 bits wide, so 9223372036854775807 still fits and one more is refused.
  int64_t total_traffic = 0;
  int64_t used_traffic = 0;
  int32_t speed_limit = 0;
  double score = 0;
  std::optional<std::string> expire_at;
  std::optional<std::string> package_expire_at;
  std::optional<std::string> sales_code;
  std::optional<std::string> last_login_at;
  std::optional<std::string> last_login_ip;
  int32_t package_type = 0;
  std::optional<std::string> package_name;
};

struct RegisterDeviceResponse {
  bool success = false;
  std::string message;
  bool is_new = false;
  std::string device_id;
  std::string md5;
};

struct VerificationCodeResponse {
  std::string captcha_id;
  std::string captcha_image;
  int32_t expires_in = 0;
};

struct VerificationEmailResponse {
  bool success = false;
  std::string message;
  int32_t expires_in = 0;
};

struct TrackEventResponse {
  bool success = false;
  // Text only: a numeric id such as 12 is rejected, not converted.
  std::string event_id;
};

template <>
struct Schema<UserInfo> {
  static constexpr std::string_view kName = "UserInfo";
  static constexpr auto kFields = std::make_tuple(
      required("id", &UserInfo::id), required("email", &UserInfo::email),
      required("balance", &UserInfo::balance), required("is_active", &UserInfo::is_active),
      optional("my_invite_code", &UserInfo::my_invite_code));
};

template <>
struct Schema<LoginResponse> {
  static constexpr std::string_view kName = "LoginResponse";
  // List form follows this order, as in [true,null,null,3600]. Because expires_in comes last and
  // is required, the two nulls before it cannot be dropped.
  static constexpr auto kFields = std::make_tuple(
      required("success", &LoginResponse::success), optional("token", &LoginResponse::token),
      optional("user", &LoginResponse::user), required("expires_in", &LoginResponse::expires_in));
};

// Holds the field table once for the three registration replies; kName is left to the
// specialisations that inherit it.
template <class R>
struct RegistrationSchema {
  // The members are declared in RegistrationReply, so &R::success has the type of a pointer into
  // that base. The casts turn each one into a pointer to a member of R, the type the schema is
  // for.
  static constexpr auto kFields = std::make_tuple(
      required("success", static_cast<bool R::*>(&R::success)),
      required("message", static_cast<std::string R::*>(&R::message)),
      optional("token", static_cast<std::optional<std::string> R::*>(&R::token)),
      optional("user", static_cast<std::optional<UserInfo> R::*>(&R::user)),
      required("expires_in", static_cast<int32_t R::*>(&R::expires_in)));
};
template <>
struct Schema<RegisterResponse> : RegistrationSchema<RegisterResponse> {
  static constexpr std::string_view kName = "RegisterResponse";
};
template <>
struct Schema<BindEmailResponse> : RegistrationSchema<BindEmailResponse> {
  static constexpr std::string_view kName = "BindEmailResponse";
};
template <>
struct Schema<GuestRegisterResponse> : RegistrationSchema<GuestRegisterResponse> {
  static constexpr std::string_view kName = "GuestRegisterResponse";
};

template <>
struct Schema<UserBasicInfoResponse> {
  using R = UserBasicInfoResponse;
  static constexpr std::string_view kName = "UserBasicInfoResponse";
  // Only the first three entries are required and the rest are defaulted, so a list may stop
  // anywhere after the third: ["u","e",true] reads, ["u","e"] does not. Inserting an entry in the
  // middle would shift every later list position.
  static constexpr auto kFields = std::make_tuple(
      required("id", &R::id), required("email", &R::email), required("is_active", &R::is_active),
      defaulted("my_invite_code", &R::my_invite_code), defaulted("balance", &R::balance),
      defaulted("commission", &R::commission), defaulted("token", &R::token),
      defaulted("total_traffic", &R::total_traffic), defaulted("used_traffic", &R::used_traffic),
      defaulted("speed_limit", &R::speed_limit), defaulted("score", &R::score),
      defaulted("expire_at", &R::expire_at), defaulted("package_expire_at", &R::package_expire_at),
      defaulted("sales_code", &R::sales_code), defaulted("last_login_at", &R::last_login_at),
      defaulted("last_login_ip", &R::last_login_ip), defaulted("package_type", &R::package_type),
      defaulted("package_name", &R::package_name));
};

template <>
struct Schema<RegisterDeviceResponse> {
  using R = RegisterDeviceResponse;
  static constexpr std::string_view kName = "RegisterDeviceResponse";
  // All five are required, so a refusal with success false must still carry is_new, device_id and
  // md5 to be readable.
  static constexpr auto kFields = std::make_tuple(
      required("success", &R::success), required("message", &R::message),
      required("is_new", &R::is_new), required("device_id", &R::device_id),
      required("md5", &R::md5));
};

template <>
struct Schema<VerificationCodeResponse> {
  using R = VerificationCodeResponse;
  static constexpr std::string_view kName = "VerificationCodeResponse";
  static constexpr auto kFields =
      std::make_tuple(required("captcha_id", &R::captcha_id),
                      required("captcha_image", &R::captcha_image),
                      required("expires_in", &R::expires_in));
};

template <>
struct Schema<VerificationEmailResponse> {
  using R = VerificationEmailResponse;
  static constexpr std::string_view kName = "VerificationEmailResponse";
  static constexpr auto kFields =
      std::make_tuple(required("success", &R::success), required("message", &R::message),
                      required("expires_in", &R::expires_in));
};

template <>
struct Schema<TrackEventResponse> {
  using R = TrackEventResponse;
  static constexpr std::string_view kName = "TrackEventResponse";
  static constexpr auto kFields =
      std::make_tuple(required("success", &R::success), required("event_id", &R::event_id));
};

}  // namespace records
