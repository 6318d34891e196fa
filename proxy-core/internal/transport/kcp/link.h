#pragma once
// One KCP session's datagram side, without I/O: the protocol engine under the error-correction
// framing. Received datagrams go in through Input; the datagrams to send collect in a queue that
// the owner drains (in order) onto its socket.
#include <cstddef>
#include <cstdint>
#include <span>
#include <vector>

#include "internal/transport/kcp/arq.h"
#include "internal/transport/kcp/fec.h"

namespace kcp {

struct LinkCounters {
  std::uint64_t datagramsIn = 0;
  std::uint64_t parityIn = 0;
  std::uint64_t fecRecovered = 0;  // segments datagrams restored by error correction
  std::uint64_t fecErrors = 0;     // restored shards whose size field does not fit
  std::uint64_t inputErrors = 0;   // datagrams the engine refused (malformed, other conversation)
};

class Link {
 public:
  Link(std::uint32_t conv, Arq::ClockFn clock, ArqOptions options = {});

  void Input(std::span<const std::uint8_t> datagram);
  bool Send(std::span<const std::uint8_t> data) { return arq_.Send(data); }
  std::size_t Recv(std::span<std::uint8_t> buf) { return arq_.Recv(buf); }
  std::uint32_t Flush() { return arq_.Flush(); }

  Arq& Engine() { return arq_; }
  const Arq& Engine() const { return arq_; }
  const LinkCounters& Counters() const { return counters_; }

  // Datagrams waiting to be sent, oldest first; Consume drops the first n of them.
  std::span<const std::vector<std::uint8_t>> Pending() const { return {tx_.data(), txCount_}; }
  void Consume(std::size_t n);

  FecEncoder& Encoder() { return enc_; }

 private:
  void queue(std::span<const std::uint8_t> datagram);

  Arq::ClockFn clock_;
  Arq arq_;
  FecEncoder enc_;
  FecDecoder dec_;
  std::vector<std::vector<std::uint8_t>> tx_;  // [0, txCount_) pending; the rest kept for reuse
  std::size_t txCount_ = 0;
  LinkCounters counters_;
};

}  // namespace kcp
