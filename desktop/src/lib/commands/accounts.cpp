/*
 * Carries out the account commands: session token, user information, device registration, sign-in
 * and verification codes. Each body runs inside WithJsonRpc, which lends it the client, and turns
 * the typed reply into the JSON answer for the caller. The token is state of that client, so one
 * set by SetJwtToken, GetUserInfo or RegisterDevice also affects later calls. The lambdas capture
 * parameters by reference and must therefore finish before the command function returns.
 */
#include "lib/commands/accounts.h"

#include <cstdint>
#include <limits>

#include "lib/commands/answer.h"
#include "lib/commands/jsonrpc_call.h"

namespace lib {
namespace {

using jsonrpc_client::JsonRpcClient;
using nlohmann::json;

// total - used, held at the 64-bit bounds where the true difference lies beyond them.
int64_t Remaining(int64_t total, int64_t used) {
  // The builtin returns true on overflow, in which case `out` holds a wrapped value and must not
  // be used.
  int64_t out = 0;
  if (!__builtin_sub_overflow(total, used, &out)) return out;
  // The sign of `used` tells which bound was crossed. Subtracting a negative can only pass the
  // top: max - (-1) gives max. Subtracting a positive can only pass the bottom: -2 - max gives
  // min.
  return used < 0 ? std::numeric_limits<int64_t>::max() : std::numeric_limits<int64_t>::min();
}

json UserInfoAnswer(const records::UserBasicInfoResponse& u) {
  json o = json::object();
  o["id"] = u.id;
  o["email"] = u.email;
  o["is_active"] = u.is_active;
  o["my_invite_code"] = u.my_invite_code;
  o["balance"] = u.balance;
  o["commission"] = u.commission;
  // A missing token becomes an empty string here, unlike the optional fields below, which become
  // null.
  o["token"] = u.token.value_or("");
  o["total_traffic"] = u.total_traffic;
  o["used_traffic"] = u.used_traffic;
  o["remaining_traffic"] = Remaining(u.total_traffic, u.used_traffic);
  o["speed_limit"] = u.speed_limit;
  o["score"] = u.score;
  // The package's expiry wins when present; otherwise the account's own is used, and null when
  // neither is known.
  o["expire_at"] = OrNull(u.package_expire_at ? u.package_expire_at : u.expire_at);
  o["sales_code"] = OrNull(u.sales_code);
  o["last_login_at"] = OrNull(u.last_login_at);
  o["last_login_ip"] = OrNull(u.last_login_ip);
  o["package_type"] = u.package_type;
  o["package_name"] = OrNull(u.package_name);
  return o;
}

// The refill's session fields replace the first record's, absent ones included.
void TakeSessionFields(records::UserBasicInfoResponse& info, records::UserBasicInfoResponse refill) {
  // Only token, expiry, traffic, score and speed limit are taken over. Identity, balance, invite
  // code and package type stay as the first record gave them.
  info.token = std::move(refill.token);
  info.expire_at = std::move(refill.expire_at);
  info.package_expire_at = std::move(refill.package_expire_at);
  info.total_traffic = refill.total_traffic;
  info.used_traffic = refill.used_traffic;
  info.score = refill.score;
  info.speed_limit = refill.speed_limit;
}

// Holds the four fields that the sign-in answers share. An absent token or user is written as
// null, so the keys are there in either case.
json SessionAnswer(bool success, const std::optional<std::string>& token,
                   const std::optional<records::UserInfo>& user, int32_t expires_in) {
  json o = json::object();
  o["success"] = success;
  o["token"] = OrNull(token);
  o["user"] = user ? records::to_json(*user) : json(nullptr);
  o["expires_in"] = expires_in;
  return o;
}

json SignInAnswer(const records::LoginResponse& r) {
  return SessionAnswer(r.success, r.token, r.user, r.expires_in);
}

json SignInAnswer(const records::RegistrationReply& r) {
  json o = SessionAnswer(r.success, r.token, r.user, r.expires_in);
  o["message"] = r.message;
  return o;
}

// An overloaded function name cannot be passed as a template argument, so this generic lambda
// stands in for it and picks the SignInAnswer overload from the reply's type.
constexpr auto kSignIn = [](const auto& reply) { return SignInAnswer(reply); };

}  // namespace

Outcome SetJwtToken(platform::Shell&, std::optional<std::string> token) {
  return WithJsonRpc("", [&](JsonRpcClient& c) -> common::Result<json> {
    // An absent token is passed on as well and clears the stored one, after which calls carry no
    // bearer header.
    c.set_jwt(std::move(token));
    return json{{"message", "JWT token set"}};
  });
}

Outcome GetUserInfo(platform::Shell&, std::optional<std::string> jwt_token) {
  return WithJsonRpc("获取用户信息失败: ", [&](JsonRpcClient& c) -> common::Result<json> {
    // Unlike SetJwtToken, a missing argument leaves the client's current token in place.
    if (jwt_token) c.set_jwt(std::move(jwt_token));
    auto info = c.get_user_profile_info();
    if (!info) info = c.get_user_basic_info();  // only this second error is reported
    if (!info) return common::Err{info.error()};
    // An empty token counts as missing. The basic call is then made even if the record above
    // already came from it.
    if (!info->token || info->token->empty()) {
      // A failed refill is dropped: the first record stands.
      if (auto refill = c.get_user_basic_info()) TakeSessionFields(*info, std::move(*refill));
    }
    return UserInfoAnswer(*info);
  });
}

Outcome RegisterDevice(platform::Shell&, RegisterDeviceParamsInput params,
                       std::optional<std::string> jwt_token) {
  return WithJsonRpc("注册设备失败: ", [&](JsonRpcClient& c) {
    if (jwt_token) c.set_jwt(std::move(jwt_token));
    json device = json::object();
    device["os"] = params.os;
    device["device_id"] = params.device_id;
    // The table borrows pointers to the optional fields in `params`, so nothing is copied until a
    // value is known to be present.
    const std::pair<const char*, const std::optional<std::string>*> texts[] = {
        {"os_version", &params.os_version}, {"device_model", &params.device_model},
        {"device_name", &params.device_name}, {"app_version", &params.app_version}};
    // `value` points to an optional: *value tests for presence and **value is the text. Absent
    // fields are left out of the request rather than sent as null.
    for (const auto& [key, value] : texts) {
      if (*value) device[key] = **value;
    }
    if (params.is_emulator) device["is_emulator"] = *params.is_emulator;
    return Answer(c.register_device(device), [](const records::RegisterDeviceResponse& r) {
      return json{{"success", r.success}, {"message", r.message}, {"is_new", r.is_new},
                  {"device_id", r.device_id}, {"md5", r.md5}};
    });
  });
}

Outcome Login(platform::Shell&, LoginParams p) {
  return WithJsonRpc("登录失败: ", [&](JsonRpcClient& c) {
    return Answer(c.login(p.email, p.password, p.captcha_id, p.captcha_code), kSignIn);
  });
}

Outcome Register(platform::Shell&, RegisterParams p) {
  return WithJsonRpc("注册失败: ", [&](JsonRpcClient& c) {
    return Answer(c.register_account(p.email, p.password, p.verify_code, p.invite_code, p.sales_invite_code),
                  kSignIn);
  });
}

Outcome GuestRegister(platform::Shell&, GuestRegisterParams p) {
  return WithJsonRpc("游客注册失败: ", [&](JsonRpcClient& c) {
    return Answer(c.guest_register(p.device_id, p.sales_invite_code), kSignIn);
  });
}

Outcome BindEmail(platform::Shell&, BindEmailParams p) {
  return WithJsonRpc("绑定邮箱失败: ", [&](JsonRpcClient& c) {
    return Answer(c.bind_email(p.email, p.password, p.verify_code), kSignIn);
  });
}

Outcome GetVerificationCode(platform::Shell&) {
  // This body captures nothing, since the command takes no parameters.
  return WithJsonRpc("获取验证码失败: ", [](JsonRpcClient& c) {
    return Answer(c.verification_code(), [](const records::VerificationCodeResponse& r) {
      return json{{"captcha_id", r.captcha_id}, {"captcha_image", r.captcha_image}, {"expires_in", r.expires_in}};
    });
  });
}

Outcome SendEmailVerification(platform::Shell&, EmailVerifyParams p) {
  return WithJsonRpc("发送邮箱验证码失败: ", [&](JsonRpcClient& c) {
    // Needs a captcha id and code; GetVerificationCode's answer supplies a captcha_id along with
    // the image.
    return Answer(c.verification_email(p.email, p.captcha_id, p.captcha_code),
                  [](const records::VerificationEmailResponse& r) {
                    return json{{"success", r.success}, {"message", r.message}, {"expires_in", r.expires_in}};
                  });
  });
}

}  // namespace lib
