/*
 * Carries a byte stream over datagrams that may be lost, repeated or reordered. Send only queues
 * segments; Flush numbers them as the window allows and packs acknowledgements, probes and due
 * data into datagrams. Input releases what the peer has acknowledged, files arriving data by
 * sequence number and notes what the next Flush must answer, calling Flush itself when the send
 * window moves. Recv drains the in-order queue, which makes room for more. These calls share
 * counters and buffers without a lock, so the caller must not let them overlap.
 */
#include "internal/transport/kcp/arq.h"

#include <algorithm>
#include <cstring>

namespace kcp {

namespace {

constexpr std::uint32_t kRtoNoDelayMin = 30;
constexpr std::uint32_t kRtoMin = 100;
constexpr std::uint32_t kRtoMax = 60000;
constexpr std::uint32_t kAskSend = 1;  // a window probe is due
constexpr std::uint32_t kAskTell = 2;  // our window must be told
constexpr std::uint32_t kProbeInit = 7000;
constexpr std::uint32_t kProbeLimit = 120000;
constexpr std::uint32_t kInitialRemoteWindow = 32;

// The signed difference keeps order across wrap-around: later 2 and earlier 0xFFFFFFFF give 3. It
// holds while the two are less than 2^31 apart.
std::int32_t diff(std::uint32_t later, std::uint32_t earlier) { return static_cast<std::int32_t>(later - earlier); }

std::uint32_t get32(const std::uint8_t* p) {
  return std::uint32_t{p[0]} | std::uint32_t{p[1]} << 8 | std::uint32_t{p[2]} << 16 | std::uint32_t{p[3]} << 24;
}

struct Header {
  std::uint32_t conv;
  std::uint8_t cmd, frg;
  std::uint16_t wnd;
  std::uint32_t ts, sn, una, len;
};

std::uint8_t* encode(std::uint8_t* p, const Header& h) {
  auto put32 = [&](std::uint32_t v) {
    for (int i = 0; i < 4; ++i) *p++ = static_cast<std::uint8_t>(v >> (8 * i));
  };
  put32(h.conv);
  *p++ = h.cmd;
  *p++ = h.frg;
  *p++ = static_cast<std::uint8_t>(h.wnd);
  *p++ = static_cast<std::uint8_t>(h.wnd >> 8);
  put32(h.ts);
  put32(h.sn);
  put32(h.una);
  put32(h.len);
  return p;
}

}  // namespace

// With the default options a segment holds 1350 - 24 - 8 = 1318 bytes. The mtu must exceed the
// header and reserved bytes together, or the unsigned result wraps; rcvWnd must not be zero, as it
// is the ring's divisor.
Arq::Arq(std::uint32_t conv, ArqOptions o, ClockFn clock, OutputFn output)
    : conv_(conv),
      mtu_(o.mtu),
      reserved_(o.reserved),
      mss_(o.mtu - kOverhead - o.reserved),
      sndWnd_(o.sndWnd),
      rcvWnd_(o.rcvWnd),
      rmtWnd_(kInitialRemoteWindow),
      noDelay_(o.noDelay),
      stream_(o.stream),
      interval_(std::clamp<std::uint32_t>(o.interval, 10, 5000)),
      fastResend_(o.fastResend),
      minRto_(o.noDelay ? kRtoNoDelayMin : kRtoMin),
      clock_(std::move(clock)),
      output_(std::move(output)),
      rcvRing_(o.rcvWnd),
      rcvHave_(o.rcvWnd, false),
      buffer_(o.mtu) {}

Arq::Segment Arq::newSegment() {
  Segment s;
  if (!spare_.empty()) {
    s.data = std::move(spare_.back());
    spare_.pop_back();
    s.data.clear();
  } else {
    s.data.reserve(mss_);
  }
  return s;
}

// Keeps up to 256 buffers for newSegment to reuse. The segment itself may stay in sndBuf_, so it
// is left with an empty vector.
void Arq::recycle(Segment& s) {
  if (s.data.capacity() && spare_.size() < 256) spare_.push_back(std::move(s.data));
  s.data = {};
}

// In stream mode with 1318-byte segments, 3000 bytes arriving behind a last segment of 1000 first
// add 318 to it; the other 2682 make segments of 1318, 1318 and 46.
bool Arq::Send(std::span<const std::uint8_t> data) {
  if (data.empty()) return false;
  if (stream_ && !sndQueue_.empty()) {
    auto& last = sndQueue_.back();
    if (last.data.size() < mss_) {
      const std::size_t extend = std::min<std::size_t>(mss_ - last.data.size(), data.size());
      last.data.insert(last.data.end(), data.begin(), data.begin() + static_cast<std::ptrdiff_t>(extend));
      data = data.subspan(extend);
    }
    if (data.empty()) return true;
  }
  const std::size_t count = (data.size() + mss_ - 1) / mss_;
  if (!stream_ && count > 255) return false;
  for (std::size_t i = 0; i < count; ++i) {
    const std::size_t size = std::min<std::size_t>(mss_, data.size());
    Segment s = newSegment();
    s.data.assign(data.begin(), data.begin() + static_cast<std::ptrdiff_t>(size));
    // Message fragments count down to 0, so three get 2, 1, 0. The number must fit one byte, hence
    // the limit on count above.
    s.frg = stream_ ? 0 : static_cast<std::uint8_t>(count - i - 1);
    sndQueue_.push_back(std::move(s));
    data = data.subspan(size);
  }
  return true;
}

// Stops at the first hole or when the queue is full. Advancing rcvNxt_ both acknowledges the
// segment, through una, and opens one more sequence number at the far end of the ring.
void Arq::moveReady() {
  while (rcvQueue_.size() < rcvWnd_) {
    const std::size_t slot = rcvNxt_ % rcvWnd_;
    if (!rcvHave_[slot]) break;
    rcvHave_[slot] = false;
    readable_ += rcvRing_[slot].data.size();
    rcvQueue_.push_back(std::move(rcvRing_[slot]));
    rcvRing_[slot] = Segment{};
    ++rcvNxt_;
  }
}

std::size_t Arq::Recv(std::span<std::uint8_t> buf) {
  // Taken before the loop drains the queue, since afterwards a closed window could not be told
  // from an open one.
  const bool fastRecover = rcvQueue_.size() >= rcvWnd_;
  std::size_t n = 0;
  while (n < buf.size() && !rcvQueue_.empty()) {
    auto& s = rcvQueue_.front();
    const std::size_t take = std::min(buf.size() - n, s.data.size() - rcvQueueOffset_);
    std::memcpy(buf.data() + n, s.data.data() + rcvQueueOffset_, take);
    n += take;
    rcvQueueOffset_ += take;
    // A partly read segment stays at the front with its offset. An empty one meets this test at
    // once, so it can't stall the loop.
    if (rcvQueueOffset_ == s.data.size()) {
      recycle(s);
      rcvQueue_.pop_front();
      rcvQueueOffset_ = 0;
    }
  }
  readable_ -= n;
  moveReady();
  // The window had closed and has opened again: tell the peer without waiting for its probe.
  if (rcvQueue_.size() < rcvWnd_ && fastRecover) probe_ |= kAskTell;
  return n;
}

// A first sample of 80 ms gives a smoothed time of 80, a variation of 40 and a time-out of 80 +
// 160 = 240. A next sample of 40 moves the smoothed time to 75 and the time-out to 235.
void Arq::updateAck(std::int32_t rtt) {
  if (rxSrtt_ == 0) {
    rxSrtt_ = rtt;
    rxRttvar_ = rtt >> 1;
  } else {
    std::int32_t delta = rtt - rxSrtt_;
    rxSrtt_ += delta >> 3;
    if (delta < 0) delta = -delta;
    // A sample far below the average moves the variation by 1/32 instead of 1/4, so a sudden
    // speed-up doesn't inflate the time-out.
    if (rtt < rxSrtt_ - rxRttvar_) {
      rxRttvar_ += (delta - rxRttvar_) >> 5;
    } else {
      rxRttvar_ += (delta - rxRttvar_) >> 2;
    }
  }
  const std::uint32_t rto =
      static_cast<std::uint32_t>(rxSrtt_) + std::max(interval_, static_cast<std::uint32_t>(rxRttvar_) << 2);
  rxRto_ = std::clamp(rto, minRto_, kRtoMax);
}

void Arq::shrinkBuf() { sndUna_ = sndBuf_.empty() ? sndNxt_ : sndBuf_.front().sn; }

// The range check guards the index below. An acknowledged segment is only marked, not erased, so
// that later indexes stay right; parseUna removes it.
void Arq::parseAck(std::uint32_t sn) {
  if (diff(sn, sndUna_) < 0 || diff(sn, sndNxt_) >= 0) return;
  // sndBuf_ holds consecutive sequence numbers from sndUna_.
  auto& s = sndBuf_[sn - sndUna_];
  if (!s.acked) {
    s.acked = true;
    recycle(s);
  }
}

// Counts a skip against each earlier segment, unless it was sent after the acknowledged one: a
// fresh resend has not been overtaken yet.
void Arq::parseFastAck(std::uint32_t sn, std::uint32_t ts) {
  if (diff(sn, sndUna_) < 0 || diff(sn, sndNxt_) >= 0) return;
  const std::size_t upto = sn - sndUna_;
  for (std::size_t i = 0; i < upto; ++i) {
    auto& s = sndBuf_[i];
    if (diff(s.ts, ts) <= 0) ++s.fastack;
  }
}

// una is the next number the peer expects, so 13 releases 10, 11 and 12 even if their own
// acknowledgements were lost.
int Arq::parseUna(std::uint32_t una) {
  int count = 0;
  while (!sndBuf_.empty() && diff(una, sndBuf_.front().sn) > 0) {
    recycle(sndBuf_.front());
    sndBuf_.pop_front();
    ++count;
  }
  return count;
}

void Arq::parseData(std::uint32_t sn, std::uint8_t frg, std::span<const std::uint8_t> data) {
  // The caller checked rcvNxt_ <= sn < rcvNxt_ + rcvWnd_.
  const std::size_t slot = sn % rcvWnd_;
  // The window is as wide as the ring, so a filled slot can only hold this same sequence number.
  if (rcvHave_[slot]) {
    ++counters_.repeated;
  } else {
    Segment s = newSegment();
    s.sn = sn;
    s.frg = frg;
    s.data.assign(data.begin(), data.end());
    rcvRing_[slot] = std::move(s);
    rcvHave_[slot] = true;
  }
  moveReady();
}

// Segments are applied as they are read: an error part-way keeps the effects of those before it,
// but skips the RTT sample and the flush at the end.
int Arq::Input(std::span<const std::uint8_t> data, bool regular) {
  if (data.size() < kOverhead) return -1;
  std::uint32_t latest = 0;
  bool sawAck = false, windowSlides = false;
  const std::uint8_t* p = data.data();
  std::size_t left = data.size();
  while (left >= kOverhead) {
    Header h;
    h.conv = get32(p);
    if (h.conv != conv_) return -1;
    h.cmd = p[4];
    h.frg = p[5];
    h.wnd = static_cast<std::uint16_t>(p[6] | p[7] << 8);
    h.ts = get32(p + 8);
    h.sn = get32(p + 12);
    h.una = get32(p + 16);
    h.len = get32(p + 20);
    p += kOverhead;
    left -= kOverhead;
    if (left < h.len) return -2;
    if (h.cmd != kCmdPush && h.cmd != kCmdAck && h.cmd != kCmdWask && h.cmd != kCmdWins) return -3;

    if (regular) rmtWnd_ = h.wnd;
    if (parseUna(h.una) > 0) windowSlides = true;
    shrinkBuf();

    if (h.cmd == kCmdAck) {
      parseAck(h.sn);
      parseFastAck(h.sn, h.ts);
      sawAck = true;
      latest = h.ts;
    } else if (h.cmd == kCmdPush) {
      // Data beyond the window is dropped unacknowledged, so the peer sends it again. Data below
      // rcvNxt_ is acknowledged once more, as the earlier acknowledgement may have been lost.
      if (diff(h.sn, rcvNxt_ + rcvWnd_) < 0) {
        ackList_.push_back({h.sn, h.ts});
        if (diff(h.sn, rcvNxt_) >= 0) {
          parseData(h.sn, h.frg, {p, h.len});
        } else if (regular) {
          ++counters_.repeated;
        }
      }
    } else if (h.cmd == kCmdWask) {
      probe_ |= kAskTell;
    }
    p += h.len;
    left -= h.len;
  }
  // One RTT sample per datagram, from the time stamp of its last acknowledgement.
  if (sawAck && regular) {
    const std::uint32_t now = clock_();
    if (diff(now, latest) >= 0) updateAck(diff(now, latest));
  }
  if (windowSlides) Flush();
  return 0;
}

std::uint16_t Arq::wndUnused() const {
  return rcvQueue_.size() < rcvWnd_ ? static_cast<std::uint16_t>(rcvWnd_ - rcvQueue_.size()) : 0;
}

std::uint32_t Arq::Flush() {
  // The free window and una are read once here and go into every segment of this flush.
  Header h{conv_, kCmdAck, 0, wndUnused(), 0, 0, rcvNxt_, 0};
  std::uint8_t* const base = buffer_.data();
  std::uint8_t* ptr = base + reserved_;
  auto makeSpace = [&](std::size_t space) {
    // The count includes the reserved bytes, so a full segment exactly fills an empty datagram: 8
    // + 24 + 1318 = 1350.
    if (static_cast<std::size_t>(ptr - base) + space > mtu_) {
      output_({base, static_cast<std::size_t>(ptr - base)});
      ptr = base + reserved_;
    }
  };

  for (std::size_t i = 0; i < ackList_.size(); ++i) {
    makeSpace(kOverhead);
    // An acknowledgement below rcvNxt_ is covered by una; the last one carries the newest ts.
    if (diff(ackList_[i].sn, rcvNxt_) >= 0 || i + 1 == ackList_.size()) {
      h.sn = ackList_[i].sn;
      h.ts = ackList_[i].ts;
      ptr = encode(ptr, h);
    }
  }
  ackList_.clear();

  // A peer with no room left is asked for its window, at growing intervals.
  if (rmtWnd_ == 0) {
    const std::uint32_t now = clock_();
    // The first flush that sees a zero window only starts the wait. Probes follow after 7000 ms,
    // then 10500, 15750 and so on up to 120000.
    if (probeWait_ == 0) {
      probeWait_ = kProbeInit;
      tsProbe_ = now + probeWait_;
    } else if (diff(now, tsProbe_) >= 0) {
      probeWait_ = std::max(probeWait_, kProbeInit);
      probeWait_ = std::min(probeWait_ + probeWait_ / 2, kProbeLimit);
      tsProbe_ = now + probeWait_;
      probe_ |= kAskSend;
    }
  } else {
    tsProbe_ = 0;
    probeWait_ = 0;
  }
  if (probe_ & kAskSend) {
    h.cmd = kCmdWask;
    makeSpace(kOverhead);
    ptr = encode(ptr, h);
  }
  if (probe_ & kAskTell) {
    h.cmd = kCmdWins;
    makeSpace(kOverhead);
    ptr = encode(ptr, h);
  }
  probe_ = 0;

  const std::uint32_t cwnd = std::min(sndWnd_, rmtWnd_);
  std::size_t newSegs = 0;
  // With sndUna_ at 100 and a window of 32, numbers up to 131 may be in flight. Acknowledged
  // segments behind a hole still take up room.
  while (!sndQueue_.empty() && diff(sndNxt_, sndUna_ + cwnd) < 0) {
    Segment s = std::move(sndQueue_.front());
    sndQueue_.pop_front();
    s.sn = sndNxt_++;
    sndBuf_.push_back(std::move(s));
    ++newSegs;
  }

  // Zero turns off the fast resend by putting its threshold out of reach; the early resend still
  // works.
  const std::uint32_t resent = fastResend_ > 0 ? fastResend_ : 0xFFFFFFFFu;
  std::uint32_t now = clock_();
  std::int32_t minRto = static_cast<std::int32_t>(interval_);
  for (auto& s : sndBuf_) {
    if (s.acked) continue;
    bool send = false;
    if (s.xmit == 0) {
      send = true;
      s.rto = rxRto_;
      s.resendts = now + s.rto;
    } else if (s.fastack >= resent || (s.fastack > 0 && newSegs == 0)) {
      // Enough later segments were acknowledged (fast), or one was and nothing new goes out
      // (early).
      ++(s.fastack >= resent ? counters_.fastRetransmitted : counters_.earlyRetransmitted);
      ++counters_.retransmitted;
      send = true;
      s.fastack = 0;
      s.rto = rxRto_;
      s.resendts = now + s.rto;
    } else if (diff(now, s.resendts) >= 0) {
      send = true;
      // The wait grows by addition: with rxRto_ at 200 it goes 200, 300, 400 under noDelay_,
      // otherwise 200, 400, 600.
      s.rto += noDelay_ ? rxRto_ / 2 : rxRto_;
      s.fastack = 0;
      s.resendts = now + s.rto;
      ++counters_.lost;
      ++counters_.retransmitted;
    }
    if (send) {
      now = clock_();
      ++s.xmit;
      // The peer sends this stamp back in its acknowledgement, which is what Input measures the
      // round trip from.
      s.ts = now;
      makeSpace(kOverhead + s.data.size());
      ptr = encode(ptr, {conv_, kCmdPush, s.frg, h.wnd, s.ts, s.sn, h.una, static_cast<std::uint32_t>(s.data.size())});
      if (!s.data.empty()) std::memcpy(ptr, s.data.data(), s.data.size());
      ptr += s.data.size();
    }
    // Finds the nearest resend, so the caller may have to come back sooner than the interval.
    const std::int32_t rto = diff(s.resendts, now);
    if (rto > 0 && rto < minRto) minRto = rto;
  }
  // Sends the last, partly filled datagram, unless it holds nothing but the reserved bytes.
  if (static_cast<std::size_t>(ptr - base) > reserved_) output_({base, static_cast<std::size_t>(ptr - base)});
  return static_cast<std::uint32_t>(minRto);
}

}  // namespace kcp
