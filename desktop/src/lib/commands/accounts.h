/*
 * Declares what the account commands take from the page and ties each parameter struct to the JSON
 * names it is read from. For every struct, a records::Schema specialization after namespace lib
 * lists each field's JSON name, its member pointer and whether it is required. A field marked
 * optional there is a std::optional here, so an absent value stays distinct from an empty string.
 * A new field therefore needs both a member and a schema entry, and the two must agree on
 * optionality.
 */
#pragma once
// Account commands: the session token, user information, device registration, sign-in and
// registration, captcha and e-mail codes. Each works on the shared JSON-RPC client under its lock.
#include <optional>
#include <string>

#include "lib/dispatcher.h"
#include "records/reader.h"

namespace lib {

// Only os and device_id are required: {"os": "x", "device_id": "d1"} leaves the other five fields
// as nullopt, not as empty strings.
struct RegisterDeviceParamsInput {
  std::string os;
  std::string device_id;
  std::optional<std::string> os_version;
  std::optional<std::string> device_model;
  std::optional<std::string> device_name;
  std::optional<std::string> app_version;
  // Three states: true, false and not reported. Testing the optional itself asks whether it was
  // reported, not whether it is true.
  std::optional<bool> is_emulator;
};

struct LoginParams {
  std::string email;
  std::string password;
  std::string captcha_id;
  std::string captcha_code;
};

struct RegisterParams {
  std::string email;
  std::string password;
  std::string verify_code;
  // The two invite codes are independent: either, both or neither may be present, each under its
  // own JSON name.
  std::optional<std::string> invite_code;
  std::optional<std::string> sales_invite_code;
};

struct GuestRegisterParams {
  std::string device_id;
  std::optional<std::string> sales_invite_code;
};

struct BindEmailParams {
  std::string email;
  std::string password;
  std::string verify_code;
};

// Carries the captcha pair but no password, whereas RegisterParams and BindEmailParams carry a
// verify_code and no captcha.
struct EmailVerifyParams {
  std::string email;
  std::string captcha_id;
  std::string captcha_code;
};

Outcome SetJwtToken(platform::Shell& shell, std::optional<std::string> token);
Outcome GetUserInfo(platform::Shell& shell, std::optional<std::string> jwt_token);
Outcome RegisterDevice(platform::Shell& shell, RegisterDeviceParamsInput params,
                       std::optional<std::string> jwt_token);
Outcome Login(platform::Shell& shell, LoginParams params);
Outcome Register(platform::Shell& shell, RegisterParams params);
Outcome GuestRegister(platform::Shell& shell, GuestRegisterParams params);
Outcome BindEmail(platform::Shell& shell, BindEmailParams params);
Outcome GetVerificationCode(platform::Shell& shell);
Outcome SendEmailVerification(platform::Shell& shell, EmailVerifyParams params);

}  // namespace lib

// Specializations of records::Schema cannot be written inside namespace lib, so they follow its
// closing brace. Keeping them in this header lets every user of the structs see them before the
// template is first used.
template <>
struct records::Schema<lib::RegisterDeviceParamsInput> {
  using R = lib::RegisterDeviceParamsInput;
  static constexpr std::string_view kName = "RegisterDeviceParamsInput";
  // Renaming a member breaks the build here, but changing a quoted name still compiles and changes
  // what the page has to send.
  static constexpr auto kFields = std::make_tuple(
      required("os", &R::os), required("device_id", &R::device_id),
      optional("os_version", &R::os_version), optional("device_model", &R::device_model),
      optional("device_name", &R::device_name), optional("app_version", &R::app_version),
      optional("is_emulator", &R::is_emulator));
};

template <>
struct records::Schema<lib::LoginParams> {
  using R = lib::LoginParams;
  static constexpr std::string_view kName = "LoginParams";
  static constexpr auto kFields =
      std::make_tuple(required("email", &R::email), required("password", &R::password),
                      required("captcha_id", &R::captcha_id), required("captcha_code", &R::captcha_code));
};

template <>
struct records::Schema<lib::RegisterParams> {
  using R = lib::RegisterParams;
  static constexpr std::string_view kName = "RegisterParams";
  static constexpr auto kFields =
      std::make_tuple(required("email", &R::email), required("password", &R::password),
                      required("verify_code", &R::verify_code), optional("invite_code", &R::invite_code),
                      optional("sales_invite_code", &R::sales_invite_code));
};

template <>
struct records::Schema<lib::GuestRegisterParams> {
  using R = lib::GuestRegisterParams;
  static constexpr std::string_view kName = "GuestRegisterParams";
  static constexpr auto kFields = std::make_tuple(required("device_id", &R::device_id),
                                                  optional("sales_invite_code", &R::sales_invite_code));
};

template <>
struct records::Schema<lib::BindEmailParams> {
  using R = lib::BindEmailParams;
  static constexpr std::string_view kName = "BindEmailParams";
  static constexpr auto kFields = std::make_tuple(
      required("email", &R::email), required("password", &R::password), required("verify_code", &R::verify_code));
};

template <>
struct records::Schema<lib::EmailVerifyParams> {
  using R = lib::EmailVerifyParams;
  static constexpr std::string_view kName = "EmailVerifyParams";
  static constexpr auto kFields = std::make_tuple(
      required("email", &R::email), required("captcha_id", &R::captcha_id), required("captcha_code", &R::captcha_code));
};
