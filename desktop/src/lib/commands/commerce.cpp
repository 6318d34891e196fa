/*
 * Fetches packages and payment data from the back end and reshapes the typed records into the JSON
 * the page reads. Each command hands WithJsonRpc a step; inside it the client call yields a record
 * or an error, and Answer either applies the shaping lambda or passes the error on for WithJsonRpc
 * to prefix. The lambdas capture the parameters by reference, which holds because the step runs
 * before WithJsonRpc returns. The order list is the exception: its reply goes out unshaped.
 */
#include "lib/commands/commerce.h"

#include <vector>

#include "lib/commands/answer.h"
#include "lib/commands/jsonrpc_call.h"

namespace lib {
namespace {

using jsonrpc_client::JsonRpcClient;
using nlohmann::json;

// Joins the text overload from answer.h. Calls written lib::OrNull reach only that one, since
// qualified lookup stops at names declared directly in lib; amounts therefore use the unqualified
// name.
json OrNull(const std::optional<double>& v) { return v ? json(*v) : json(nullptr); }

// Shapes the items one by one, keeping their order.
template <class T, class Shape>
json Each(const std::vector<T>& items, Shape shape) {
  // Starts as an explicit array so that no items give [] and not null, which a default-made json
  // would be.
  json list = json::array();
  for (const auto& item : items) list.push_back(shape(item));
  return list;
}

}  // namespace

// Several keys differ from the record's fields: traffic_size goes out as traffic, valid_days as
// validDays. A failure with cause "x" reads "获取套餐列表失败: x".
Outcome GetPackages(platform::Shell&) {
  return WithJsonRpc("获取套餐列表失败: ", [](JsonRpcClient& c) {
    return Answer(c.get_packages(), [](const std::vector<records::PackageItem>& items) {
      return Each(items, [](const records::PackageItem& p) {
        return json{{"id", p.id}, {"name", p.package_name}, {"comment", p.package_comment},
                    {"price", p.price}, {"traffic", p.traffic_size}, {"validDays", p.valid_days},
                    {"packageType", p.package_type}, {"maxPurchase", p.max_purchase_per_user}};
      });
    });
  });
}

Outcome GetEnabledPaymentPlatforms(platform::Shell&) {
  return WithJsonRpc("获取支付平台失败: ", [](JsonRpcClient& c) {
    return Answer(c.get_enabled_payment_platforms(), [](const std::vector<records::PaymentPlatform>& items) {
      return Each(items, [](const records::PaymentPlatform& p) {
        return json{{"platform", p.platform}, {"display_name", p.display_name}, {"pay_types", p.pay_types}};
      });
    });
  });
}

// A reply with valid false is still a successful Outcome; only a failed call becomes an error.
// Amounts the back end left out go out as null, so they cannot be mistaken for 0.
Outcome ValidateCoupon(platform::Shell&, ValidateCouponParams p) {
  return WithJsonRpc("验证优惠券失败: ", [&](JsonRpcClient& c) {
    return Answer(c.validate_coupon(p.coupon_code, p.order_amount), [](const records::ValidateCouponResponse& r) {
      return json{{"valid", r.valid}, {"coupon_id", lib::OrNull(r.coupon_id)}, {"amount", OrNull(r.amount)},
                  {"discount_amount", OrNull(r.discount_amount)}, {"final_amount", OrNull(r.final_amount)},
                  {"message", lib::OrNull(r.message)}};
    });
  });
}

// The answer carries two identifiers: payment_order_id, which the checkout and status commands
// take, and the order_id.
Outcome CreatePaymentOrder(platform::Shell&, CreatePaymentOrderParams p) {
  return WithJsonRpc("创建支付订单失败: ", [&](JsonRpcClient& c) {
    return Answer(c.create_payment_order(p.order_id, p.original_amount, p.order_snapshot, p.coupon_code),
                  [](const records::CreatePaymentOrderResponse& r) {
                    return json{{"payment_order_id", r.payment_order_id}, {"order_id", r.order_id},
                                {"status", r.status}, {"original_amount", r.original_amount},
                                {"discount_amount", r.discount_amount}, {"paid_amount", r.paid_amount},
                                {"payment_url", lib::OrNull(r.payment_url)}, {"message", lib::OrNull(r.message)}};
                  });
  });
}

// The session, trade, QR code and URL fields are each optional, and every key is present in the
// answer even when its value is null.
Outcome CreatePaymentCheckout(platform::Shell&, CreatePaymentCheckoutParams p) {
  return WithJsonRpc("创建支付Checkout失败: ", [&](JsonRpcClient& c) {
    return Answer(c.create_payment_checkout(p.payment_order_id, p.payment_type),
                  [](const records::CreatePaymentCheckoutResponse& r) {
                    return json{{"payment_order_id", r.payment_order_id}, {"payment_platform", r.payment_platform},
                                {"session_id", lib::OrNull(r.session_id)}, {"session_url", lib::OrNull(r.session_url)},
                                {"trade_no", lib::OrNull(r.trade_no)}, {"qrcode", lib::OrNull(r.qrcode)},
                                {"pay_url", lib::OrNull(r.pay_url)}, {"message", lib::OrNull(r.message)}};
                  });
  });
}

// is_paid comes from the reply as it is and is not worked out from status here.
Outcome GetPaymentOrderStatus(platform::Shell&, std::string payment_order_id) {
  return WithJsonRpc("获取支付订单状态失败: ", [&](JsonRpcClient& c) {
    return Answer(c.get_payment_order_status(payment_order_id), [](const records::PaymentOrderStatusResponse& r) {
      return json{{"payment_order_id", r.payment_order_id}, {"status", r.status}, {"is_paid", r.is_paid},
                  {"message", lib::OrNull(r.message)}};
    });
  });
}

// Absent page, page size and status are handed on as nullopt; no default is chosen here.
Outcome GetUserPaymentOrders(platform::Shell&, GetUserPaymentOrdersParams p) {
  return WithJsonRpc("获取订单列表失败: ", [&](JsonRpcClient& c) {
    return c.get_user_payment_orders(p.page, p.page_size, p.status);
  });
}

}  // namespace lib
