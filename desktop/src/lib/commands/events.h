/*
 * Declares the invitation, feedback and event-tracking commands and the structs their arguments
 * are read into. Each struct has a records::Schema specialization below that fixes its JSON names
 * and which of them are required. The two listing commands can be called with an empty object,
 * while submitting feedback and tracking an event have required fields.
 */
#pragma once
// Invitations, feedback and usage events, on the shared JSON-RPC client under its lock.
#include <cstdint>
#include <optional>
#include <string>

#include "lib/dispatcher.h"
#include "records/reader.h"

namespace lib {

// An absent page or page size stays nullopt up to the client call, so it is never confused with 0.
struct GetMyInvitationsParams {
  std::optional<int32_t> page;
  std::optional<int32_t> page_size;
};

// Pages like the invitations, with a status text that is passed on unchecked.
struct GetMyFeedbacksParams {
  std::optional<int32_t> page;
  std::optional<int32_t> page_size;
  std::optional<std::string> status;
};

// Both texts are required, but an empty string still counts as present in the struct.
struct SubmitFeedbackParams {
  std::string platform;
  std::string content;
};

struct TrackEventParamsInput {
  std::string device_id;
  std::string event;
  // Sent as a JSON string and not parsed: the text {"a":1} arrives as text, not as a nested
  // object.
  std::optional<std::string> data;
  std::optional<std::string> os;
  std::optional<std::string> os_version;
  std::optional<std::string> device_model;
  std::optional<std::string> app_version;
};

Outcome GetMyInvitations(platform::Shell& shell, GetMyInvitationsParams params);
Outcome GetMyFeedbacks(platform::Shell& shell, GetMyFeedbacksParams params);
Outcome SubmitFeedback(platform::Shell& shell, SubmitFeedbackParams params);
// Never fails once its arguments are read: a failure is answered as {"success": false, "error"}.
Outcome TrackEvent(platform::Shell& shell, TrackEventParamsInput params);

}  // namespace lib

template <>
struct records::Schema<lib::GetMyInvitationsParams> {
  using R = lib::GetMyInvitationsParams;
  static constexpr std::string_view kName = "GetMyInvitationsParams";
  static constexpr auto kFields = std::make_tuple(optional("page", &R::page), optional("page_size", &R::page_size));
};

template <>
struct records::Schema<lib::GetMyFeedbacksParams> {
  using R = lib::GetMyFeedbacksParams;
  static constexpr std::string_view kName = "GetMyFeedbacksParams";
  static constexpr auto kFields = std::make_tuple(optional("page", &R::page), optional("page_size", &R::page_size),
                                                  optional("status", &R::status));
};

template <>
struct records::Schema<lib::SubmitFeedbackParams> {
  using R = lib::SubmitFeedbackParams;
  static constexpr std::string_view kName = "SubmitFeedbackParams";
  static constexpr auto kFields =
      std::make_tuple(required("platform", &R::platform), required("content", &R::content));
};

template <>
struct records::Schema<lib::TrackEventParamsInput> {
  using R = lib::TrackEventParamsInput;
  static constexpr std::string_view kName = "TrackEventParamsInput";
  // The optional names here are repeated as event keys in TrackEvent's own table, so a new
  // optional field has to be added in both places or it is read and never sent.
  static constexpr auto kFields = std::make_tuple(
      required("device_id", &R::device_id), required("event", &R::event), optional("data", &R::data),
      optional("os", &R::os), optional("os_version", &R::os_version), optional("device_model", &R::device_model),
      optional("app_version", &R::app_version));
};
