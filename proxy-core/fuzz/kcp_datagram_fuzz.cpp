// Any bytes as the datagrams a KCP session receives: the error-correction decoder and the engine
// must neither crash nor read out of bounds, whatever the order, length or content, and what the
// engine hands up never exceeds what it holds. Input: a u32 conversation, then datagrams each with
// a u16 length; a zero length advances the clock by 10 ms and flushes.
#include <cstdint>
#include <cstdlib>
#include <vector>

#include "internal/transport/kcp/link.h"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  if (size < 4) return 0;
  const std::uint32_t conv = data[0] | data[1] << 8 | data[2] << 16 | static_cast<std::uint32_t>(data[3]) << 24;
  std::uint32_t now = 0;
  kcp::Link link(conv, [&] { return now; });
  link.Send(std::vector<std::uint8_t>(5000, 7));
  std::vector<std::uint8_t> out(4096);
  std::size_t at = 4;
  while (at + 2 <= size) {
    const std::size_t n = data[at] | data[at + 1] << 8;
    at += 2;
    if (n == 0) {
      now += 10;
      link.Flush();
    } else {
      const std::size_t take = std::min(n, size - at);
      link.Input({data + at, take});
      at += take;
    }
    const std::size_t readable = link.Engine().Readable();
    const std::size_t got = link.Recv(out);
    if (got > readable || got > out.size()) std::abort();
    for (const auto& d : link.Pending()) {
      if (d.size() > 1350) std::abort();
    }
    link.Consume(link.Pending().size());
  }
  return 0;
}
