// Any bytes as the tunnel server's verdict: decoding must neither crash, nor recurse, nor read
// out of bounds, and a verdict that decodes must decode the same once its two members are
// written back in a fresh map.
#include <cstdint>
#include <cstdlib>

#include "internal/client/protocol/msgpack.h"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  protocol::Verdict v;
  if (protocol::DecodeVerdict(std::span<const std::uint8_t>(data, size), v)) return 0;
  std::vector<std::uint8_t> again = {0x82};
  protocol::AppendString(again, "success");
  again.push_back(v.success ? 0xc3 : 0xc2);
  protocol::AppendString(again, "message");
  protocol::AppendString(again, v.message);
  protocol::Verdict back;
  if (protocol::DecodeVerdict(again, back) || back.success != v.success || back.message != v.message) {
    std::abort();
  }
  return 0;
}
