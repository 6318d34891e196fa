#pragma once
// The KCP transport ("kcp"): a reliable byte stream over UDP, with 10+3 Reed-Solomon error
// correction and no packet encryption, as KCP servers speak it. Each Dial is one session on a
// UDP socket of its own.
#include <cstdint>

#include "internal/transport/transport.h"

namespace kcp {

class KCPTransport final : public transport::Transport {
 public:
  // Resolves the address and opens a connected UDP socket; sends nothing. The session reads with
  // a deadline of now + 300 s and writes with now + 30 s, and until the server's first datagram
  // a read fails with the time-out at the dial's deadline (ctx's, else 30 s after the dial).
  // Close returns at once; the session stays behind for at most 2 s until what was written is
  // acknowledged, then frees its socket.
  transport::asio::awaitable<transport::DialResult> Dial(const transport::Context& ctx,
                                                          std::string address) override;
  transport::Protocol Protocol() const override { return "kcp"; }
};

// Totals over the sessions of the process, added as each session ends.
struct Totals {
  std::uint64_t sessions = 0;
  std::uint64_t fecRecovered = 0;
  std::uint64_t retransmitted = 0;
  std::uint64_t datagramsIn = 0;
};
Totals SessionTotals();
// Sessions made and not yet released (lingering ones included).
std::uint64_t LiveSessions();

}  // namespace kcp
