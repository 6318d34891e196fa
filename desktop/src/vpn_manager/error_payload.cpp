#include "vpn_manager/error_payload.h"

#include <nlohmann/json.hpp>

namespace vpn_manager {

std::string error_payload(std::string_view code, std::string_view message) {
  // ordered_json keeps "code" before "message"; texts that are not UTF-8 are replaced, never
  // thrown over.
  nlohmann::ordered_json payload;
  payload["code"] = std::string(code);
  payload["message"] = std::string(message);
  return payload.dump(-1, ' ', false, nlohmann::json::error_handler_t::replace);
}

}  // namespace vpn_manager
