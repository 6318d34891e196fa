#pragma once
// SHA-256 of a test payload in lower-case hex, the form the peers report.
#include <cstdint>
#include <span>
#include <string>
#include <string_view>

namespace testpeer {

std::string Sha256Hex(std::span<const std::uint8_t> data);
inline std::string Sha256Hex(std::string_view data) {
  return Sha256Hex(std::span(reinterpret_cast<const std::uint8_t*>(data.data()), data.size()));
}

}  // namespace testpeer
