/*
 * Turns a result or an error into one JSON envelope and sends it through the sink a Responder
 * owns. Holding a sink means the answer is still due, so destruction and move assignment first
 * reject a pending call.
 */
#include "platform/responder.h"

namespace platform {

using nlohmann::json;

std::string OkEnvelope(const json& value) {
  json envelope = {{"ok", true}, {"value", value}};
  // Invalid UTF-8 is replaced; the default handler would throw.
  return envelope.dump(-1, ' ', false, json::error_handler_t::replace);
}

std::string ErrorEnvelope(std::string_view error) {
  json envelope = {{"ok", false}, {"error", std::string(error)}};
  return envelope.dump(-1, ' ', false, json::error_handler_t::replace);
}

Responder& Responder::operator=(Responder&& other) noexcept {
  if (this != &other) {
    if (sink_) Send(ErrorEnvelope(kNoReplyError));
    sink_ = std::move(other.sink_);
  }
  return *this;
}

Responder::~Responder() {
  if (sink_) Send(ErrorEnvelope(kNoReplyError));
}

void Responder::Resolve(const json& value) { Send(OkEnvelope(value)); }

void Responder::Reject(std::string_view error) { Send(ErrorEnvelope(error)); }

void Responder::Send(std::string envelope) {
  if (!sink_) return;
  // Emptying sink_ before sending makes any later or nested answer a no-op.
  auto sink = std::move(sink_);
  sink->Send(std::move(envelope));
}

}  // namespace platform
