/*
 * Declares the package, coupon, order and checkout commands with the structs their arguments are
 * read into. The records::Schema specializations at the end give each struct's JSON names and say
 * which must be present. The payment commands chain through payment_order_id: creating an order
 * returns it, and the checkout and status commands take it.
 */
#pragma once
// Packages and payment, on the shared JSON-RPC client under its lock. Amounts pass through as
// the same floats in both directions.
#include <cstdint>
#include <optional>
#include <string>

#include "lib/dispatcher.h"
#include "records/reader.h"

namespace lib {

struct ValidateCouponParams {
  std::string coupon_code;
  // The schema marks it required, so the 0 is a defined starting value and not a documented
  // default.
  double order_amount = 0;
};

struct CreatePaymentOrderParams {
  std::string order_id;
  double original_amount = 0;
  // Being a string, a snapshot that holds JSON has to be serialized by the page before it is sent.
  std::string order_snapshot;  // opaque, forwarded unparsed
  std::optional<std::string> coupon_code;
};

struct CreatePaymentCheckoutParams {
  std::string payment_order_id;
  // The only optional part of a checkout; when absent, nullopt is passed to the client call.
  std::optional<std::string> payment_type;
};

// All three fields are optional, so an empty object is a complete request.
struct GetUserPaymentOrdersParams {
  std::optional<int32_t> page;
  std::optional<int32_t> page_size;
  std::optional<std::string> status;
};

Outcome GetPackages(platform::Shell& shell);
Outcome GetEnabledPaymentPlatforms(platform::Shell& shell);
Outcome ValidateCoupon(platform::Shell& shell, ValidateCouponParams params);
Outcome CreatePaymentOrder(platform::Shell& shell, CreatePaymentOrderParams params);
Outcome CreatePaymentCheckout(platform::Shell& shell, CreatePaymentCheckoutParams params);
Outcome GetPaymentOrderStatus(platform::Shell& shell, std::string payment_order_id);
Outcome GetUserPaymentOrders(platform::Shell& shell, GetUserPaymentOrdersParams params);

}  // namespace lib

template <>
struct records::Schema<lib::ValidateCouponParams> {
  using R = lib::ValidateCouponParams;
  static constexpr std::string_view kName = "ValidateCouponParams";
  static constexpr auto kFields =
      std::make_tuple(required("coupon_code", &R::coupon_code), required("order_amount", &R::order_amount));
};

template <>
struct records::Schema<lib::CreatePaymentOrderParams> {
  using R = lib::CreatePaymentOrderParams;
  static constexpr std::string_view kName = "CreatePaymentOrderParams";
  // The struct's initial amount and the required mark go together: making original_amount optional
  // here would need a std::optional member to keep an absent amount distinct from 0.
  static constexpr auto kFields = std::make_tuple(
      required("order_id", &R::order_id), required("original_amount", &R::original_amount),
      required("order_snapshot", &R::order_snapshot), optional("coupon_code", &R::coupon_code));
};

template <>
struct records::Schema<lib::CreatePaymentCheckoutParams> {
  using R = lib::CreatePaymentCheckoutParams;
  static constexpr std::string_view kName = "CreatePaymentCheckoutParams";
  static constexpr auto kFields = std::make_tuple(required("payment_order_id", &R::payment_order_id),
                                                  optional("payment_type", &R::payment_type));
};

template <>
struct records::Schema<lib::GetUserPaymentOrdersParams> {
  using R = lib::GetUserPaymentOrdersParams;
  static constexpr std::string_view kName = "GetUserPaymentOrdersParams";
  static constexpr auto kFields = std::make_tuple(optional("page", &R::page), optional("page_size", &R::page_size),
                                                  optional("status", &R::status));
};
