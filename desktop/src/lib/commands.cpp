/*
 * Binds each command name to its body and to the readers that produce the body's arguments.
 * CommandTable() builds the list on first use and hands out a view of it; the bodies, apart from
 * Greet, come from the included command headers. Adding a command means adding an entry here whose
 * readers fit the body's parameters.
 */
#include "lib/commands.h"

#include <vector>

#include "lib/commands/accounts.h"
#include "lib/commands/channel.h"
#include "lib/commands/commerce.h"
#include "lib/commands/endpoint.h"
#include "lib/commands/events.h"
#include "lib/commands/nodes.h"
#include "lib/commands/passthrough.h"
#include "lib/commands/speed.h"
#include "lib/commands/vpn.h"

namespace lib {

// The shell parameter is unnamed because the greeting does not use it, but it stays in the
// signature as in the other command bodies. The result is a JSON string, not an object.
Outcome Greet(platform::Shell&, std::string name) {
  return nlohmann::json("Hello, " + name + "! This greeting comes from the application's native core.");
}

// Readers are listed in the order of the body's parameters after the shell: "register_device"
// reads its record from "params" and then the optional text "jwtToken", matching
// RegisterDevice(shell, params, jwt_token). The quoted keys are part of the interface to callers,
// so renaming one breaks them. Text makes a key required, whereas OptText accepts a missing or
// null one. Only "greet" and "read_channel_from_clipboard" are Sync.
std::span<const Command> CommandTable() {
  // Never destroyed: worker tasks still running at exit keep pointing into it.
  static const auto* table = new std::vector<Command>{
      Sync("greet", Greet, Text{"name"}),
      Async("login", Login, Record<LoginParams>{}),
      Async("register", Register, Record<RegisterParams>{}),
      Async("open_url", OpenUrl, Text{"url"}),
      Async("bind_email", BindEmail, Record<BindEmailParams>{}),
      Async("vpn_status", VpnStatus),
      Async("speed_test", SpeedTest, Record<SpeedTestParams>{}),
      Async("set_server", SetServer, Record<SetServerParams>{}),
      Async("track_event", TrackEvent, Record<TrackEventParamsInput>{}),
      Async("vpn_connect", VpnConnect, Record<VpnConnectParams>{}),
      Async("get_app_info", GetAppInfo),
      Async("get_packages", GetPackages),
      Async("get_user_info", GetUserInfo, OptText{"jwtToken"}),
      Async("check_version", CheckVersion, Record<CheckVersionParams>{}),
      Async("set_jwt_token", SetJwtToken, OptText{"token"}),
      Async("speed_fastest", SpeedFastest),
      Async("guest_register", GuestRegister, Record<GuestRegisterParams>{}),
      Async("get_app_config", GetAppConfig, OptText{"category"}),
      Async("vpn_disconnect", VpnDisconnect),
      Async("register_device", RegisterDevice, Record<RegisterDeviceParamsInput>{}, OptText{"jwtToken"}),
      Async("cleanup_on_exit", CleanupOnExit),
      Async("validate_coupon", ValidateCoupon, Record<ValidateCouponParams>{}),
      Async("submit_feedback", SubmitFeedback, Record<SubmitFeedbackParams>{}),
      Async("speed_test_batch", SpeedTestBatch, Record<SpeedBatchParams>{}),
      Async("get_my_feedbacks", GetMyFeedbacks, Record<GetMyFeedbacksParams>{}),
      Async("check_proxy_status", CheckProxyStatus),
      Async("encrypted_http_get", EncryptedHttpGet, Record<EncryptedHttpGetParams>{}),
      Async("get_current_server", GetCurrentServer),
      Async("report_sales_event", ReportSalesEvent, Text{"inviteCode"}, Text{"eventType"}),
      Async("get_my_invitations", GetMyInvitations, Record<GetMyInvitationsParams>{}),
      Async("bind_sales_channel", BindSalesChannel, Record<BindSalesChannelParams>{}),
      Async("encrypted_http_post", EncryptedHttpPost, Record<EncryptedHttpPostParams>{}),
      Async("get_node_information", GetNodeInformation, OptText{"area"}, OptText{"jwtToken"}),
      Async("create_payment_order", CreatePaymentOrder, Record<CreatePaymentOrderParams>{}),
      Async("get_verification_code", GetVerificationCode),
      Async("send_email_verification", SendEmailVerification, Record<EmailVerifyParams>{}),
      Async("create_payment_checkout", CreatePaymentCheckout, Record<CreatePaymentCheckoutParams>{}),
      Async("get_user_payment_orders", GetUserPaymentOrders, Record<GetUserPaymentOrdersParams>{}),
      Async("get_payment_order_status", GetPaymentOrderStatus, Text{"paymentOrderId"}),
      Async("get_all_nodes_information", GetAllNodesInformation, OptText{"area"}, OptText{"jwtToken"}),
      Sync("read_channel_from_clipboard", ReadChannelFromClipboard),
      Async("get_enabled_payment_platforms", GetEnabledPaymentPlatforms),
      Async("fetch_domain_items_and_speedtest", FetchDomainItemsAndSpeedtest, Text{"domain"}),
  };
  // The vector is not changed after it is built, so the returned span stays valid for the life of
  // the process and later calls view the same entries.
  return *table;
}

}  // namespace lib
