#pragma once
// Shaping a back-end reply into the page's answer.
#include <optional>
#include <string>

#include <nlohmann/json.hpp>

#include "common/result.h"

namespace lib {

// A per-method operation's record shaped into the page's answer, or its error text passed on.
template <class T, class Shape>
common::Result<nlohmann::json> Answer(const common::Result<T>& reply, Shape shape) {
  if (!reply) return common::Err{reply.error()};
  return nlohmann::json(shape(*reply));
}

// The text, or null when there is none.
inline nlohmann::json OrNull(const std::optional<std::string>& text) {
  return text ? nlohmann::json(*text) : nlohmann::json(nullptr);
}

}  // namespace lib
