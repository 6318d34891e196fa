#pragma once
// The sales channel: a channel code read from the clipboard, bound to the signed-in account
// through the shared JSON-RPC client, and a sales event reported with a request of its own.
#include <chrono>
#include <string>

#include "lib/dispatcher.h"
#include "records/reader.h"

namespace lib {

struct BindSalesChannelParams {
  std::string sales_invite_code;
};

// Never fails: {"success": true, "invite_code"} or {"success": false, "reason"}.
Outcome ReadChannelFromClipboard(platform::Shell& shell);
Outcome BindSalesChannel(platform::Shell& shell, BindSalesChannelParams params);
// Takes no JSON-RPC lock: its sealed request goes straight to the current back-end address.
Outcome ReportSalesEvent(platform::Shell& shell, std::string invite_code, std::string event_type);

// The bound on a sales event's request, 30 s unless a test replaced it.
inline constexpr std::chrono::milliseconds kSalesEventTimeout{30000};
namespace testing {
void set_sales_event_timeout(std::chrono::milliseconds bound);
}  // namespace testing

}  // namespace lib

template <>
struct records::Schema<lib::BindSalesChannelParams> {
  using R = lib::BindSalesChannelParams;
  static constexpr std::string_view kName = "BindSalesChannelParams";
  static constexpr auto kFields = std::make_tuple(required("sales_invite_code", &R::sales_invite_code));
};
