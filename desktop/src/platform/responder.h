#pragma once
// The native end of one page call: answers exactly once with the bridge's envelope,
// {"ok":true,"value":...} or {"ok":false,"error":"..."}.
#include <memory>
#include <string>
#include <string_view>

#include <nlohmann/json.hpp>

namespace platform {

// Carries one envelope text back to the page. Implementations deliver on the window's thread,
// whatever thread calls Send.
class ReplySink {
 public:
  virtual ~ReplySink() = default;
  virtual void Send(std::string envelope) = 0;
};

inline constexpr std::string_view kNoReplyError = "command ended without a reply";

std::string OkEnvelope(const nlohmann::json& value);
std::string ErrorEnvelope(std::string_view error);

class Responder {
 public:
  Responder() = default;
  explicit Responder(std::unique_ptr<ReplySink> sink) : sink_(std::move(sink)) {}
  Responder(Responder&&) noexcept = default;
  Responder& operator=(Responder&& other) noexcept;
  Responder(const Responder&) = delete;
  Responder& operator=(const Responder&) = delete;
  // A responder dropped without an answer rejects, so the page's call never hangs or resolves
  // with nothing.
  ~Responder();

  void Resolve(const nlohmann::json& value);
  void Reject(std::string_view error);
  bool answered() const { return sink_ == nullptr; }

 private:
  void Send(std::string envelope);
  std::unique_ptr<ReplySink> sink_;
};

}  // namespace platform
