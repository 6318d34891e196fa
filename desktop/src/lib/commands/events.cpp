/*
 * Sends invitation, feedback and usage-event calls through WithJsonRpc. The first three pass the
 * client's reply on and report failures as prefixed errors, whereas event tracking turns a failure
 * into an ordinary answer.
 */
#include "lib/commands/events.h"

#include <cstdio>

#include "lib/commands/jsonrpc_call.h"

namespace lib {

using jsonrpc_client::JsonRpcClient;
using nlohmann::json;

Outcome GetMyInvitations(platform::Shell&, GetMyInvitationsParams p) {
  return WithJsonRpc("获取邀请记录失败: ",
                     [&](JsonRpcClient& c) { return c.get_my_invitations(p.page, p.page_size); });
}

Outcome GetMyFeedbacks(platform::Shell&, GetMyFeedbacksParams p) {
  return WithJsonRpc("获取反馈列表失败: ",
                     [&](JsonRpcClient& c) { return c.get_my_feedbacks(p.page, p.page_size, p.status); });
}

Outcome SubmitFeedback(platform::Shell&, SubmitFeedbackParams p) {
  return WithJsonRpc("提交反馈失败: ", [&](JsonRpcClient& c) { return c.submit_feedback(p.platform, p.content); });
}

Outcome TrackEvent(platform::Shell&, TrackEventParamsInput p) {
  // An empty prefix: the failure is turned into the answer below, with the bare cause.
  Outcome outcome = WithJsonRpc("", [&](JsonRpcClient& c) -> common::Result<json> {
    json event = {{"device_id", p.device_id}, {"event", p.event}};
    // Pairs each JSON key with a pointer to its optional, which avoids copying the strings.
    const std::pair<const char*, const std::optional<std::string>*> optional_fields[] = {
        {"data", &p.data}, {"os", &p.os}, {"os_version", &p.os_version},
        {"device_model", &p.device_model}, {"app_version", &p.app_version}};
    for (const auto& [key, value] : optional_fields) {
      // The first star reaches the optional, the second its text. Absent fields are left out, not
      // sent as null: with only os set, the event holds device_id, event and os.
      if (*value) event[key] = **value;
    }
    auto reply = c.track_event(event);
    if (!reply) return common::Err{reply.error()};
    return json{{"success", reply->success}, {"event_id", reply->event_id}};
  });
  // An accepted call returns here even if the back end's own success flag is false.
  if (outcome.ok()) return outcome;
  std::fprintf(stderr, "追踪事件失败: %s\n", outcome.error().c_str());
  return json{{"success", false}, {"error", outcome.error()}};
}

}  // namespace lib
