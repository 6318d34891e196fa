/*
 * Turns engine segments into framed datagrams queued for the owner to send, and feeds received
 * datagrams, plus those rebuilt from parity, back into the engine.
 */
#include "internal/transport/kcp/link.h"

#include <algorithm>

namespace kcp {

// clock_ is declared before arq_, so it copies the clock before arq_ moves it away. The callback
// captures this, so a Link must stay at one address.
Link::Link(std::uint32_t conv, Arq::ClockFn clock, ArqOptions options)
    : clock_(clock),
      arq_(conv, options, std::move(clock), [this](std::span<std::uint8_t> pkt) {
        const bool group = enc_.Encode(pkt);
        queue(pkt);
        if (group) {
          for (int i = 0; i < kParityShards; ++i) queue(enc_.Parity(i));
        }
      }) {}

void Link::queue(std::span<const std::uint8_t> datagram) {
  // Growing tx_ may reallocate, which invalidates a span taken earlier from Pending.
  if (txCount_ == tx_.size()) tx_.emplace_back();
  tx_[txCount_].assign(datagram.begin(), datagram.end());
  ++txCount_;
}

void Link::Consume(std::size_t n) {
  // With 5 pending and n = 2, the order becomes 2, 3, 4, 0, 1 and txCount_ 3.
  n = std::min(n, txCount_);
  // Rotate the sent buffers to the back so their room is reused.
  std::rotate(tx_.begin(), tx_.begin() + static_cast<std::ptrdiff_t>(n),
              tx_.begin() + static_cast<std::ptrdiff_t>(txCount_));
  txCount_ -= n;
}

void Link::Input(std::span<const std::uint8_t> d) {
  ++counters_.datagramsIn;
  if (d.size() < kOverhead) return;
  const std::uint16_t type = static_cast<std::uint16_t>(d[4] | d[5] << 8);
  if (type != kTypeData && type != kTypeParity) {
    // A datagram without the framing (the two bytes would be a segment's cmd and frg).
    if (arq_.Input(d, true) != 0) ++counters_.inputErrors;
    return;
  }
  if (type == kTypeParity) ++counters_.parityIn;
  const auto& recovered = dec_.Decode(d, clock_());
  if (type == kTypeData && arq_.Input(d.subspan(kFecHeaderPlus2), true) != 0) ++counters_.inputErrors;
  for (const auto& r : recovered) {
    // The little-endian size counts its own two bytes: 102 in a 120-byte shard yields 100 bytes,
    // and the last 18 are ignored.
    const std::size_t size = r.size() >= 2 ? static_cast<std::size_t>(r[0] | r[1] << 8) : 0;
    if (size < 2 || size > r.size()) {
      ++counters_.fecErrors;
      continue;
    }
    if (arq_.Input(r.subspan(2, size - 2), false) == 0) {
      ++counters_.fecRecovered;
    } else {
      ++counters_.inputErrors;
    }
  }
}

}  // namespace kcp
