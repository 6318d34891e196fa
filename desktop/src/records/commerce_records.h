/*
 * Lays out the shop and configuration replies as plain structs, with a Schema for each that ties
 * JSON keys to members. The choice of required, optional or defaulted sets how strict a reply is:
 * version checks demand every field, while checkout and order status accept even an empty object.
 * Entry order in kFields is also the element order when a reply comes as a list. Nested types such
 * as AppConfig are read through their own Schema, and one bad element fails the reply that
 * contains it.
 */
#pragma once
// The back end's replies to the node, remote-configuration, version, package, payment-platform,
// coupon and payment-order methods. Defaults of defaulted fields are the member initialisers.
#include <cstdint>
#include <optional>
#include <string>
#include <tuple>
#include <vector>

#include "records/reader.h"

namespace records {

struct NodeInfoResponse {
  std::string group_id;
  std::string group_name;
  std::string domain;
  // Checked only for fitting 32 bits, so 70000 and -1 are read without error; a successful read
  // does not mean a usable port number.
  int32_t port = 0;
  std::string agent_protocol;
  std::string area;
  double score = 0;
  // An absent key gives an empty list, but null is an error, and so is one element that is not a
  // string.
  std::vector<std::string> tags;
  std::optional<std::string> extra;
};

struct AppConfig {
  std::string config_key;
  // Stays text whatever value_type says; nothing here converts it.
  std::string config_value;
  std::string value_type;
  std::string category;
  std::string description;
};

// Wraps a single list, so the list form has two levels: [[]] is a reply with no configs, while []
// is a reply with its one element missing.
struct AppConfigResponse {
  std::vector<AppConfig> configs;
};

struct CheckVersionResponse {
  std::string platform;
  std::string latest_version;
  std::string min_version;
  std::string update_message;
  std::string download_url;
  std::string release_notes;
  // Needs a JSON boolean; 1 and "true" are both rejected.
  bool needs_update = false;
  bool force_update = false;
  std::string current_version;
  bool enable_purchase = false;
};

struct PackageItem {
  std::string id;
  std::string package_name;
  std::string package_comment;
  double price = 0;
  // Needs 64 bits: a size such as 10737418240 is already beyond the 32-bit limit of 2147483647.
  int64_t traffic_size = 0;
  int32_t valid_days = 0;
  // Defaults to 1, unlike the zeros around it, both when the key is absent and when a list ends
  // before this position.
  int32_t package_type = 1;
  int32_t max_purchase_per_user = 0;
};

struct PaymentPlatform {
  std::string platform;
  std::string display_name;
  // Must be present, though it may be an empty list.
  std::vector<std::string> pay_types;
};

struct ValidateCouponResponse {
  bool valid = false;
  std::optional<std::string> coupon_id;
  // Optional amounts keep "not sent" apart from a real 0, a difference a plain double would lose.
  std::optional<double> amount;
  std::optional<double> discount_amount;
  std::optional<double> final_amount;
  std::optional<std::string> message;
};

struct CreatePaymentOrderResponse {
  std::string payment_order_id;
  std::string order_id;
  std::string status;
  double original_amount = 0;
  double discount_amount = 0;
  double paid_amount = 0;
  std::optional<std::string> payment_url;
  std::optional<std::string> message;
};

// No field is required, so {} and [] both read successfully. A good read therefore proves nothing
// about the content: the two plain strings may be empty and every optional unset.
struct CreatePaymentCheckoutResponse {
  std::string payment_order_id;
  std::string payment_platform;
  std::optional<std::string> session_id;
  std::optional<std::string> session_url;
  std::optional<std::string> trade_no;
  std::optional<std::string> qrcode;
  std::optional<std::string> pay_url;
  std::optional<std::string> message;
};

struct PaymentOrderStatusResponse {
  std::string payment_order_id;
  std::string status;
  // Stays false when the reply leaves it out, so a missing value reads as unpaid; an explicit null
  // is an error.
  bool is_paid = false;
  std::optional<std::string> message;
};

template <>
struct Schema<NodeInfoResponse> {
  using R = NodeInfoResponse;
  static constexpr std::string_view kName = "NodeInfoResponse";
  // Seven required entries and then two defaulted ones: a list of seven elements is complete, one
  // of six fails, and one of ten is too long.
  static constexpr auto kFields = std::make_tuple(
      required("group_id", &R::group_id), required("group_name", &R::group_name),
      required("domain", &R::domain), required("port", &R::port),
      required("agent_protocol", &R::agent_protocol), required("area", &R::area),
      required("score", &R::score), defaulted("tags", &R::tags), defaulted("extra", &R::extra));
};

template <>
struct Schema<AppConfig> {
  using R = AppConfig;
  static constexpr std::string_view kName = "AppConfig";
  static constexpr auto kFields = std::make_tuple(
      required("config_key", &R::config_key), required("config_value", &R::config_value),
      required("value_type", &R::value_type), required("category", &R::category),
      required("description", &R::description));
};

template <>
struct Schema<AppConfigResponse> {
  static constexpr std::string_view kName = "AppConfigResponse";
  static constexpr auto kFields = std::make_tuple(required("configs", &AppConfigResponse::configs));
};

template <>
struct Schema<CheckVersionResponse> {
  using R = CheckVersionResponse;
  static constexpr std::string_view kName = "CheckVersionResponse";
  // All ten are required, so a reply lacking only enable_purchase is refused as a whole.
  static constexpr auto kFields = std::make_tuple(
      required("platform", &R::platform), required("latest_version", &R::latest_version),
      required("min_version", &R::min_version), required("update_message", &R::update_message),
      required("download_url", &R::download_url), required("release_notes", &R::release_notes),
      required("needs_update", &R::needs_update), required("force_update", &R::force_update),
      required("current_version", &R::current_version),
      required("enable_purchase", &R::enable_purchase));
};

template <>
struct Schema<PackageItem> {
  using R = PackageItem;
  static constexpr std::string_view kName = "PackageItem";
  // Only id and package_name are required, which makes ["p","n"] a full package with the
  // initialisers filling the other six members.
  static constexpr auto kFields = std::make_tuple(
      required("id", &R::id), required("package_name", &R::package_name),
      defaulted("package_comment", &R::package_comment), defaulted("price", &R::price),
      defaulted("traffic_size", &R::traffic_size), defaulted("valid_days", &R::valid_days),
      defaulted("package_type", &R::package_type),
      defaulted("max_purchase_per_user", &R::max_purchase_per_user));
};

template <>
struct Schema<PaymentPlatform> {
  using R = PaymentPlatform;
  static constexpr std::string_view kName = "PaymentPlatform";
  static constexpr auto kFields =
      std::make_tuple(required("platform", &R::platform),
                      required("display_name", &R::display_name),
                      required("pay_types", &R::pay_types));
};

template <>
struct Schema<ValidateCouponResponse> {
  using R = ValidateCouponResponse;
  static constexpr std::string_view kName = "ValidateCouponResponse";
  // With optional, unlike defaulted, a list must still hold a slot for every entry:
  // [true,null,null,null,null] has five of six and fails, although {"valid":false} is a complete
  // object.
  static constexpr auto kFields = std::make_tuple(
      required("valid", &R::valid), optional("coupon_id", &R::coupon_id),
      optional("amount", &R::amount), optional("discount_amount", &R::discount_amount),
      optional("final_amount", &R::final_amount), optional("message", &R::message));
};

template <>
struct Schema<CreatePaymentOrderResponse> {
  using R = CreatePaymentOrderResponse;
  static constexpr std::string_view kName = "CreatePaymentOrderResponse";
  // The three amounts are required, so a discount of nothing has to be sent as 0. In list form the
  // two optional entries at the end still need their slots, so seven elements are too few.
  static constexpr auto kFields = std::make_tuple(
      required("payment_order_id", &R::payment_order_id), required("order_id", &R::order_id),
      required("status", &R::status), required("original_amount", &R::original_amount),
      required("discount_amount", &R::discount_amount), required("paid_amount", &R::paid_amount),
      optional("payment_url", &R::payment_url), optional("message", &R::message));
};

template <>
struct Schema<CreatePaymentCheckoutResponse> {
  using R = CreatePaymentCheckoutResponse;
  static constexpr std::string_view kName = "CreatePaymentCheckoutResponse";
  // Defaulted is used even for the std::optional members, so that a list may stop at any point,
  // including before the first element.
  static constexpr auto kFields = std::make_tuple(
      defaulted("payment_order_id", &R::payment_order_id),
      defaulted("payment_platform", &R::payment_platform), defaulted("session_id", &R::session_id),
      defaulted("session_url", &R::session_url), defaulted("trade_no", &R::trade_no),
      defaulted("qrcode", &R::qrcode), defaulted("pay_url", &R::pay_url),
      defaulted("message", &R::message));
};

template <>
struct Schema<PaymentOrderStatusResponse> {
  using R = PaymentOrderStatusResponse;
  static constexpr std::string_view kName = "PaymentOrderStatusResponse";
  // Defaulted throughout, so a list may hold from zero to four elements; a fifth is an error.
  static constexpr auto kFields = std::make_tuple(
      defaulted("payment_order_id", &R::payment_order_id), defaulted("status", &R::status),
      defaulted("is_paid", &R::is_paid), defaulted("message", &R::message));
};

}  // namespace records
