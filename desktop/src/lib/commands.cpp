#include "lib/commands.h"

#include <vector>

#include "lib/commands/speed.h"
#include "lib/commands/vpn.h"

namespace lib {

// Argument records, each defined and read by its command's own module when its body lands.
struct LoginParams;
struct RegisterParams;
struct BindEmailParams;
struct SetServerParams;
struct TrackEventParamsInput;
struct CheckVersionParams;
struct GuestRegisterParams;
struct RegisterDeviceParamsInput;
struct ValidateCouponParams;
struct SubmitFeedbackParams;
struct GetMyFeedbacksParams;
struct EncryptedHttpGetParams;
struct GetMyInvitationsParams;
struct BindSalesChannelParams;
struct EncryptedHttpPostParams;
struct CreatePaymentOrderParams;
struct EmailVerifyParams;
struct CreatePaymentCheckoutParams;
struct GetUserPaymentOrdersParams;

Outcome Greet(platform::Shell&, std::string name) {
  return nlohmann::json("Hello, " + name + "! This greeting comes from the application's native core.");
}

std::span<const Command> CommandTable() {
  static const std::vector<Command> table{
      Sync("greet", Greet, Text{"name"}),
      Async("login", kNoBody, Record<LoginParams>{}),
      Async("register", kNoBody, Record<RegisterParams>{}),
      Async("open_url", kNoBody, Text{"url"}),
      Async("bind_email", kNoBody, Record<BindEmailParams>{}),
      Async("vpn_status", kNoBody),
      Async("speed_test", SpeedTest, Record<SpeedTestParams>{}),
      Async("set_server", kNoBody, Record<SetServerParams>{}),
      Async("track_event", kNoBody, Record<TrackEventParamsInput>{}),
      Async("vpn_connect", kNoBody, Record<VpnConnectParams>{}),
      Async("get_app_info", kNoBody),
      Async("get_packages", kNoBody),
      Async("get_user_info", kNoBody, OptText{"jwtToken"}),
      Async("check_version", kNoBody, Record<CheckVersionParams>{}),
      Async("set_jwt_token", kNoBody, OptText{"token"}),
      Async("speed_fastest", SpeedFastest),
      Async("guest_register", kNoBody, Record<GuestRegisterParams>{}),
      Async("get_app_config", kNoBody, OptText{"category"}),
      Async("vpn_disconnect", kNoBody),
      Async("register_device", kNoBody, Record<RegisterDeviceParamsInput>{}, OptText{"jwtToken"}),
      Async("cleanup_on_exit", kNoBody),
      Async("validate_coupon", kNoBody, Record<ValidateCouponParams>{}),
      Async("submit_feedback", kNoBody, Record<SubmitFeedbackParams>{}),
      Async("speed_test_batch", SpeedTestBatch, Record<SpeedBatchParams>{}),
      Async("get_my_feedbacks", kNoBody, Record<GetMyFeedbacksParams>{}),
      Async("check_proxy_status", kNoBody),
      Async("encrypted_http_get", kNoBody, Record<EncryptedHttpGetParams>{}),
      Async("get_current_server", kNoBody),
      Async("report_sales_event", kNoBody, Text{"inviteCode"}, Text{"eventType"}),
      Async("get_my_invitations", kNoBody, Record<GetMyInvitationsParams>{}),
      Async("bind_sales_channel", kNoBody, Record<BindSalesChannelParams>{}),
      Async("encrypted_http_post", kNoBody, Record<EncryptedHttpPostParams>{}),
      Async("get_node_information", kNoBody, OptText{"area"}, OptText{"jwtToken"}),
      Async("create_payment_order", kNoBody, Record<CreatePaymentOrderParams>{}),
      Async("get_verification_code", kNoBody),
      Async("send_email_verification", kNoBody, Record<EmailVerifyParams>{}),
      Async("create_payment_checkout", kNoBody, Record<CreatePaymentCheckoutParams>{}),
      Async("get_user_payment_orders", kNoBody, Record<GetUserPaymentOrdersParams>{}),
      Async("get_payment_order_status", kNoBody, Text{"paymentOrderId"}),
      Async("get_all_nodes_information", kNoBody, OptText{"area"}, OptText{"jwtToken"}),
      Sync("read_channel_from_clipboard", kNoBody),
      Async("get_enabled_payment_platforms", kNoBody),
      Async("fetch_domain_items_and_speedtest", kNoBody, Text{"domain"}),
  };
  return table;
}

}  // namespace lib
