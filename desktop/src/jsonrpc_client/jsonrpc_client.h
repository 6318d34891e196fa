#pragma once
// The JSON-RPC client of the back end: wraps a method call into a sealed request, POSTs it to
// base address + "/api/encryption/rpc", opens the sealed reply and returns its "result" or an
// error text. Keeps the sign-in token, the base address and an optional pinned IP.
#include <chrono>
#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <string_view>

#include <nlohmann/json.hpp>

#include "common/cell.h"
#include "common/fifo_mutex.h"
#include "common/result.h"
#include "encrypted_http/http_engine.h"
#include "records/account_records.h"
#include "records/commerce_records.h"
#include "records/reader.h"
#include "seal/seal.h"

namespace jsonrpc_client {

struct JsonRpcError {
  int32_t code = 0;
  std::string message;
};

struct JsonRpcResponse {
  std::string jsonrpc;
  std::string id;
  std::optional<nlohmann::json> result;
  std::optional<JsonRpcError> error;
};

// Bound on every call, pinned or not: the shared client's lock is held across the call, so a
// request that never ends would hold up every later back-end call.
inline constexpr std::chrono::milliseconds kCallTimeout{30000};

class JsonRpcClient {
 public:
  static common::Result<JsonRpcClient> create(std::string_view base_url, std::string_view key_text,
                                              std::chrono::milliseconds timeout = kCallTimeout);

  // A client that reaches the URL's host at ip; "Invalid URL: ", "URL missing host",
  // "Failed to parse address: ", "Failed to create HTTP client: ".
  common::Result<std::shared_ptr<encrypted_http::HttpClient>> create_client_with_ip(
      std::string_view ip, std::string_view url) const;

  common::Result<std::string> encrypt(std::string_view plaintext) const;
  common::Result<std::string> decrypt(std::string_view sealed) const;

  // The reply's "result", or the error text of the failing step.
  common::Result<nlohmann::json> call_method(std::string_view method, const nlohmann::json& params,
                                             bool attach_token) const;

  void set_jwt(std::optional<std::string> token);
  void update_server(const std::string& address, const std::string& ip);

  std::optional<std::string> session_token() const { return session_token_->get(); }
  std::string base_url() const { return base_url_->get(); }
  std::optional<std::string> server_ip() const { return server_ip_->get(); }

  // Per-method operations: each builds its method's parameter object (an optional field that is
  // not given is left out), calls it with the method's bearer rule and reads the reply into its
  // record. The sign-in operations store the reply's token whenever it has one.
  common::Result<records::UserBasicInfoResponse> get_user_basic_info() const;
  common::Result<records::UserBasicInfoResponse> get_user_profile_info() const;
  common::Result<records::RegisterDeviceResponse> register_device(const nlohmann::json& device) const;
  common::Result<records::LoginResponse> login(const std::string& email, const std::string& password,
                                               const std::string& captcha_id,
                                               const std::string& captcha_code);
  // "quorvane.register"; `register` is a keyword.
  common::Result<records::RegisterResponse> register_account(
      const std::string& email, const std::string& password, const std::string& verify_code,
      const std::optional<std::string>& invite_code, const std::optional<std::string>& sales_invite_code);
  common::Result<records::GuestRegisterResponse> guest_register(
      const std::string& device_id, const std::optional<std::string>& sales_invite_code);
  common::Result<records::BindEmailResponse> bind_email(const std::string& email, const std::string& password,
                                                        const std::string& verify_code);
  common::Result<records::VerificationCodeResponse> verification_code() const;
  common::Result<records::VerificationEmailResponse> verification_email(const std::string& email,
                                                                        const std::string& captcha_id,
                                                                        const std::string& captcha_code) const;

  common::Result<records::NodeInfoResponse> get_node_info(const std::optional<std::string>& area) const;
  common::Result<std::vector<records::NodeInfoResponse>> get_nodes_info(const std::optional<std::string>& area) const;
  common::Result<records::AppConfigResponse> get_app_config(const std::optional<std::string>& category) const;
  common::Result<records::CheckVersionResponse> check_version(const std::string& platform,
                                                              const std::string& current_version,
                                                              std::optional<int64_t> user_id) const;

  // Payment: every amount is passed as the same float it came as.
  common::Result<std::vector<records::PackageItem>> get_packages() const;
  common::Result<std::vector<records::PaymentPlatform>> get_enabled_payment_platforms() const;
  common::Result<records::ValidateCouponResponse> validate_coupon(const std::string& coupon_code,
                                                                  double order_amount) const;
  common::Result<records::CreatePaymentOrderResponse> create_payment_order(
      const std::string& order_id, double original_amount, const std::string& order_snapshot,
      const std::optional<std::string>& coupon_code) const;
  common::Result<records::CreatePaymentCheckoutResponse> create_payment_checkout(
      const std::string& payment_order_id, const std::optional<std::string>& payment_type) const;
  common::Result<records::PaymentOrderStatusResponse> get_payment_order_status(
      const std::string& payment_order_id) const;
  // The method's result unchanged; page 1 and size 20 unless given, "status" only when not empty.
  common::Result<nlohmann::json> get_user_payment_orders(std::optional<int32_t> page, std::optional<int32_t> page_size,
                                                         const std::optional<std::string>& status) const;

  // Results passed on unchanged; page 1 and size 20 unless given, "status" only when not empty.
  common::Result<nlohmann::json> get_my_invitations(std::optional<int32_t> page,
                                                    std::optional<int32_t> page_size) const;
  common::Result<nlohmann::json> get_my_feedbacks(std::optional<int32_t> page, std::optional<int32_t> page_size,
                                                  const std::optional<std::string>& status) const;
  common::Result<nlohmann::json> submit_feedback(const std::string& platform, const std::string& content) const;
  // `event` holds the event's fields: "device_id" and "event", and the optional ones that are given.
  common::Result<records::TrackEventResponse> track_event(const nlohmann::json& event) const;

  // A copy of the stored token for the methods that take it as a parameter; "未登录" when none
  // is stored.
  common::Result<std::string> token_parameter() const;

  // The stored token goes only as the "token" parameter, never as a bearer; the result unchanged.
  common::Result<nlohmann::json> bind_sales_channel(const std::string& sales_invite_code) const;

 private:
  JsonRpcClient() = default;

  // call_method with the method's own bearer rule.
  common::Result<nlohmann::json> call(std::string_view method, const nlohmann::json& params) const;
  // Stores the token of a sign-in reply that has one, whatever its `success` says.
  template <class Reply>
  common::Result<Reply> keep_token(common::Result<Reply> reply) {
    if (reply && reply->token) set_jwt(*reply->token);
    return reply;
  }

  common::SharedCell<std::optional<std::string>> session_token_;
  common::SharedCell<std::string> base_url_;
  common::SharedCell<std::optional<std::string>> server_ip_;
  seal::Key key_{};
  std::chrono::milliseconds timeout_{kCallTimeout};
};

// A fresh version-4 UUID, lower-case with hyphens: the identifier of a request.
std::string uuid_v4();

// Whether a back-end method receives the stored token as its bearer credential; none for a
// method the application does not call.
std::optional<bool> attaches_token(std::string_view method);

// Reads a method's result into its record: "Failed to parse " + what + " response: " + reason.
template <class T>
common::Result<T> read_result(common::Result<nlohmann::json> value, std::string_view what) {
  if (!value) return common::Err{value.error()};
  auto r = records::read<T>(*value);
  if (!r) return common::Err{"Failed to parse " + std::string(what) + " response: " + r.error()};
  return std::move(*r);
}

// The process-wide client behind its fair lock; commands hold the lock across their calls.
using SharedJsonRpcClient = common::FifoLocked<JsonRpcClient>;

// Made on first use from the deployment's base URL and key text; a key text that cannot be used
// gives "Failed to create JSON-RPC client with encryption key: \"<reason>\"" on every call.
common::Result<std::shared_ptr<SharedJsonRpcClient>> JSONRPC_CLIENT();

}  // namespace jsonrpc_client

template <>
struct records::Schema<jsonrpc_client::JsonRpcError> {
  static constexpr std::string_view kName = "JsonRpcError";
  static constexpr auto kFields = std::make_tuple(required("code", &jsonrpc_client::JsonRpcError::code),
                                                  required("message", &jsonrpc_client::JsonRpcError::message));
};

template <>
struct records::Schema<jsonrpc_client::JsonRpcResponse> {
  using R = jsonrpc_client::JsonRpcResponse;
  static constexpr std::string_view kName = "JsonRpcResponse";
  static constexpr auto kFields =
      std::make_tuple(required("jsonrpc", &R::jsonrpc), required("id", &R::id),
                      optional("result", &R::result), optional("error", &R::error));
};
