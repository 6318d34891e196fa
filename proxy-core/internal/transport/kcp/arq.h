#pragma once
// The KCP protocol engine: segments, acknowledgements, retransmission and windows, with no I/O
// of its own and no congestion window (in flight at most min(send window, peer's window)). The caller supplies the clock (milliseconds) and a sink for the datagrams it
// emits, feeds received datagrams to Input and calls Flush on its timer.
//
// Segment header, little-endian, 24 bytes: conv u32, cmd u8, frg u8, wnd u16 (free receive
// slots), ts u32 (ms), sn u32, una u32, len u32, then len bytes of data.
#include <cstddef>
#include <cstdint>
#include <deque>
#include <functional>
#include <span>
#include <vector>

namespace kcp {

constexpr std::size_t kOverhead = 24;
constexpr std::uint8_t kCmdPush = 81;
constexpr std::uint8_t kCmdAck = 82;
constexpr std::uint8_t kCmdWask = 83;
constexpr std::uint8_t kCmdWins = 84;

struct ArqOptions {
  std::uint32_t mtu = 1350;     // whole datagram, reserved header included
  std::uint32_t reserved = 8;   // bytes left free at the front of each datagram for the framing
  std::uint32_t sndWnd = 1024;
  std::uint32_t rcvWnd = 1024;
  bool noDelay = true;          // minimum RTO 30 ms, RTO grows by half per time-out
  std::uint32_t interval = 10;  // ms between flushes
  std::uint32_t fastResend = 2; // resend after this many later acknowledgements; 0 never
  bool stream = true;
};

struct ArqCounters {
  std::uint64_t retransmitted = 0;  // all resends
  std::uint64_t fastRetransmitted = 0;
  std::uint64_t earlyRetransmitted = 0;
  std::uint64_t lost = 0;  // resends at a time-out
  std::uint64_t repeated = 0;  // data segments received again
};

class Arq {
 public:
  using ClockFn = std::function<std::uint32_t()>;
  // Gets each datagram: its first `reserved` bytes are for the caller's framing; valid during the
  // call, and writable.
  using OutputFn = std::function<void(std::span<std::uint8_t>)>;

  Arq(std::uint32_t conv, ArqOptions options, ClockFn clock, OutputFn output);

  // Queues bytes to send (stream mode tops up the last unsent segment). False for none.
  bool Send(std::span<const std::uint8_t> data);
  // Moves up to buf.size() received bytes into buf; 0 when nothing is ready.
  std::size_t Recv(std::span<std::uint8_t> buf);
  std::size_t Readable() const { return readable_; }

  // Takes the KCP segments of one datagram (the framing already stripped). regular is false for
  // segments restored by error correction: those change neither the peer's window nor the RTT.
  // Returns 0, or a negative code for a malformed datagram or another conversation.
  int Input(std::span<const std::uint8_t> data, bool regular);

  // Sends what is due: acknowledgements, window probes, new segments within the window,
  // resends. Returns the ms until the next flush is wanted (at most the interval).
  std::uint32_t Flush();

  // Segments not yet acknowledged, sent or not.
  std::size_t WaitSnd() const { return sndBuf_.size() + sndQueue_.size(); }
  // Whether a writer may queue more: fewer waiting than both windows.
  bool CanSend() const { return WaitSnd() < sndWnd_ && WaitSnd() < rmtWnd_; }

  std::uint32_t Conv() const { return conv_; }
  std::uint32_t Mss() const { return mss_; }
  std::uint32_t RemoteWindow() const { return rmtWnd_; }
  std::uint32_t Rto() const { return rxRto_; }
  const ArqCounters& Counters() const { return counters_; }

 private:
  struct Segment {
    std::uint32_t sn = 0, ts = 0, rto = 0, xmit = 0, resendts = 0, fastack = 0;
    std::uint8_t frg = 0;
    bool acked = false;
    std::vector<std::uint8_t> data;
  };
  struct Ack {
    std::uint32_t sn, ts;
  };

  Segment newSegment();
  void recycle(Segment& s);
  void updateAck(std::int32_t rtt);
  void shrinkBuf();
  void parseAck(std::uint32_t sn);
  void parseFastAck(std::uint32_t sn, std::uint32_t ts);
  int parseUna(std::uint32_t una);
  void parseData(std::uint32_t sn, std::uint8_t frg, std::span<const std::uint8_t> data);
  void moveReady();
  std::uint16_t wndUnused() const;

  const std::uint32_t conv_;
  const std::uint32_t mtu_, reserved_, mss_;
  std::uint32_t sndWnd_, rcvWnd_, rmtWnd_;
  const bool noDelay_, stream_;
  const std::uint32_t interval_, fastResend_, minRto_;
  ClockFn clock_;
  OutputFn output_;

  std::uint32_t sndUna_ = 0, sndNxt_ = 0, rcvNxt_ = 0;
  std::int32_t rxSrtt_ = 0, rxRttvar_ = 0;
  std::uint32_t rxRto_ = 200;
  std::uint32_t probe_ = 0, tsProbe_ = 0, probeWait_ = 0;

  std::deque<Segment> sndQueue_;
  std::deque<Segment> sndBuf_;  // consecutive sn from sndUna_
  // Out-of-order segments by sn % rcvWnd_; an empty data vector with `have` false is a hole.
  std::vector<Segment> rcvRing_;
  std::vector<bool> rcvHave_;
  std::deque<Segment> rcvQueue_;
  std::size_t rcvQueueOffset_ = 0;  // bytes of rcvQueue_.front() already read
  std::size_t readable_ = 0;
  std::vector<Ack> ackList_;
  std::vector<std::uint8_t> buffer_;
  std::vector<std::vector<std::uint8_t>> spare_;
  ArqCounters counters_;
};

}  // namespace kcp
