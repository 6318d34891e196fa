#pragma once
// The three MessagePack records of the tunnel handshake, written and read by hand: the server
// expects exact encodings (strings in their shortest form, port always uint16, command and
// protocol type always uint8), and the verdict comes from an outside party, so its decoder is
// bounded by the input and skips anything it does not know without recursion.
#include <cstdint>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "pkg/errs/errs.h"

namespace protocol {

// Appends s as a MessagePack string: fixstr below 32 bytes, str8 below 256, str16 up to
// 65,535, str32 above.
void AppendString(std::vector<std::uint8_t>& out, std::string_view s);

// {"token": token, "random_key": randomKey} in that order.
std::vector<std::uint8_t> EncodeHandshake(std::string_view token, std::string_view randomKey);

struct Target {
  std::string address;
  std::uint16_t port = 0;
  std::uint8_t command = 0;
  std::uint8_t protocolType = 0;
};
// {"address", "port" (0xcd), "command" (0xcc), "protocol_type" (0xcc)}.
std::vector<std::uint8_t> EncodeTarget(const Target& t);

struct Verdict {
  bool success = false;
  std::string message;
};
// The verdict map: "success" (boolean or nil) and "message" (string or nil) found by name,
// other members skipped whatever they hold; a missing member is false or empty.
errs::Error DecodeVerdict(std::span<const std::uint8_t> data, Verdict& out);

}  // namespace protocol
