// The protocol core without I/O: Reed-Solomon against the Go library's known answers, the
// datagrams byte for byte, the error-correction decoder, and the engine on an in-memory link
// with a clock of its own.
#include <gtest/gtest.h>

#include <algorithm>
#include <fstream>
#include <functional>
#include <memory>
#include <nlohmann/json.hpp>
#include <random>
#include <string>
#include <vector>

#include "internal/transport/kcp/arq.h"
#include "internal/transport/kcp/fec.h"
#include "internal/transport/kcp/link.h"
#include "internal/transport/kcp/reed_solomon.h"

namespace kcp {
namespace {

using Bytes = std::vector<std::uint8_t>;

Bytes FromHex(const std::string& h) {
  Bytes out;
  for (std::size_t i = 0; i + 1 < h.size(); i += 2) out.push_back(static_cast<std::uint8_t>(std::stoi(h.substr(i, 2), nullptr, 16)));
  return out;
}

Bytes Pattern(std::size_t n, unsigned seed) {
  std::mt19937 r(seed);
  Bytes b(n);
  for (auto& x : b) x = static_cast<std::uint8_t>(r());
  return b;
}

std::uint32_t Get32(const Bytes& b, std::size_t at) {
  return b[at] | b[at + 1] << 8 | b[at + 2] << 16 | static_cast<std::uint32_t>(b[at + 3]) << 24;
}

// ---------------------------------------------------------------------------------------------
// Reed-Solomon

TEST(ReedSolomon, MatchesTheGoLibrary) {
  ReedSolomon rs(kDataShards, kParityShards);
  const Bytes firstRow(rs.ParityRow(0).begin(), rs.ParityRow(0).end());
  EXPECT_EQ(firstRow, FromHex("8196afb8d2c4fee80302"));

  // Made by: testing/go/kcppeer vectors > testdata/rs_vectors.jsonl
  std::ifstream in(std::string(KCP_TESTDATA) + "/rs_vectors.jsonl");
  ASSERT_TRUE(in) << "missing vectors";
  int cases = 0;
  for (std::string line; std::getline(in, line);) {
    const auto c = nlohmann::json::parse(line);
    const std::size_t size = c["size"];
    SCOPED_TRACE(size);
    std::vector<Bytes> shards;
    for (const auto& h : c["data"]) shards.push_back(FromHex(h));
    Bytes parity[kParityShards];
    const std::uint8_t* data[kDataShards];
    std::uint8_t* par[kParityShards];
    for (int i = 0; i < kDataShards; ++i) data[i] = shards[i].data();
    for (int i = 0; i < kParityShards; ++i) {
      parity[i].assign(size, 0xAA);
      par[i] = parity[i].data();
    }
    rs.Encode(data, par, size);
    for (int i = 0; i < kParityShards; ++i) EXPECT_EQ(parity[i], FromHex(c["parity"][i])) << "parity " << i;

    for (const auto& erased : c["erasures"]) {
      SCOPED_TRACE(erased.dump());
      std::vector<Bytes> work = shards;
      for (int i = 0; i < kParityShards; ++i) work.push_back(FromHex(c["parity"][i]));
      bool present[kDataShards + kParityShards];
      std::fill(std::begin(present), std::end(present), true);
      for (int e : erased) {
        present[e] = false;
        std::fill(work[e].begin(), work[e].end(), 0x5C);
      }
      std::uint8_t* ptrs[kDataShards + kParityShards];
      for (int i = 0; i < kDataShards + kParityShards; ++i) ptrs[i] = work[i].data();
      ASSERT_TRUE(rs.ReconstructData(ptrs, present, size));
      for (int i = 0; i < kDataShards; ++i) EXPECT_EQ(work[i], shards[i]) << "shard " << i;
    }
    ++cases;
  }
  EXPECT_GE(cases, 1);

  // Four shards lost: not enough left.
  std::vector<Bytes> work(kDataShards + kParityShards, Bytes(8, 1));
  std::uint8_t* ptrs[kDataShards + kParityShards];
  bool present[kDataShards + kParityShards];
  for (int i = 0; i < kDataShards + kParityShards; ++i) {
    ptrs[i] = work[i].data();
    present[i] = i >= 4;
  }
  EXPECT_FALSE(rs.ReconstructData(ptrs, present, 8));
}

TEST(ReedSolomon, VectorMultiplyAddMatchesTheByteRule) {
  // Lengths around the 16- and 32-byte steps, at an odd offset, for every coefficient.
  const Bytes src = Pattern(200, 1);
  for (int c = 0; c < 256; ++c) {
    for (std::size_t n : {0, 1, 15, 16, 17, 31, 32, 33, 63, 100, 199}) {
      Bytes a = Pattern(200, 2), b = a;
      gf::MulAdd(static_cast<std::uint8_t>(c), src.data() + 1, a.data() + 1, n);
      gf::MulAddBaseline(static_cast<std::uint8_t>(c), src.data() + 1, b.data() + 1, n);
      ASSERT_EQ(a, b) << "c=" << c << " n=" << n;
    }
  }
  EXPECT_EQ(gf::Mul(0x80, 2), 0x1D);  // the polynomial's reduction
}

// ---------------------------------------------------------------------------------------------
// Datagrams

struct Clocked {
  std::uint32_t now = 1000;
  Link link{0x11223344, [this] { return now; }};
  std::vector<Bytes> Take() {
    std::vector<Bytes> out(link.Pending().begin(), link.Pending().end());
    link.Consume(out.size());
    return out;
  }
};

TEST(Datagrams, ByteForByte) {
  Clocked c;
  const Bytes hello = {'h', 'e', 'l', 'l', 'o'};
  c.link.Send(hello);
  c.link.Flush();
  auto out = c.Take();
  ASSERT_EQ(out.size(), 1u);
  // seqid 0, data, size 31 | conv, PUSH, frg 0, wnd 1024 | ts 1000 | sn 0 | una 0 | len 5 | data
  EXPECT_EQ(out[0], FromHex("00000000f1001f00"
                            "4433221151000004"
                            "e8030000"
                            "00000000"
                            "00000000"
                            "05000000"
                            "68656c6c6f"));
  EXPECT_EQ(out[0].size(), 37u);

  // Full-size writes: 1,318 bytes of data per datagram, 1,350 in all; after ten data shards the
  // group's three parity shards, as long as the longest, parity of bytes 6 on.
  const Bytes big = Pattern(20 * 1318, 3);
  c.link.Send(big);
  c.now += 10;
  c.link.Flush();
  out = c.Take();
  ASSERT_EQ(out.size(), 20u + 2 * 3);  // data 1..20 (9 of group 0, 10 of group 1, 1 of group 2)
  std::vector<Bytes> group;
  std::vector<Bytes> parity;
  for (const auto& d : out) {
    const std::uint32_t seqid = Get32(d, 0);
    const std::uint16_t type = d[4] | d[5] << 8;
    EXPECT_EQ(type, seqid % 13 < 10 ? kTypeData : kTypeParity) << seqid;
    if (type == kTypeData) {
      EXPECT_EQ(d.size(), 1350u) << seqid;
      EXPECT_EQ(d[6] | d[7] << 8, 1344);
    }
    if (seqid >= 13 && seqid < 26) (type == kTypeData ? group : parity).push_back(d);
  }
  ASSERT_EQ(group.size(), 10u);
  ASSERT_EQ(parity.size(), 3u);
  ReedSolomon rs(kDataShards, kParityShards);
  const std::uint8_t* data[kDataShards];
  for (int i = 0; i < kDataShards; ++i) data[i] = group[i].data() + 6;
  for (int p = 0; p < kParityShards; ++p) {
    Bytes want(1344);
    std::uint8_t* ptr[kParityShards] = {want.data(), want.data(), want.data()};
    Bytes others[kParityShards] = {Bytes(1344), Bytes(1344), Bytes(1344)};
    for (int i = 0; i < kParityShards; ++i) ptr[i] = others[i].data();
    rs.Encode(data, ptr, 1344);
    EXPECT_EQ(parity[p].size(), 1350u);
    EXPECT_EQ(Bytes(parity[p].begin() + 6, parity[p].end()), others[p]) << "parity " << p;
  }
}

TEST(Datagrams, ParityPadsToTheLongestAndSeqidsWrap) {
  EXPECT_EQ(kSeqidWrap, 4294967287u);
  FecEncoder enc;
  enc.SetNextSeqid(kSeqidWrap - 13);
  std::vector<Bytes> pkts;
  for (int i = 0; i < kDataShards; ++i) pkts.push_back(Pattern(40 + 37 * i, 10 + i));  // 40 .. 373 bytes
  std::vector<std::uint32_t> seqids;
  Bytes parity0;
  for (auto& p : pkts) {
    const bool group = enc.Encode(p);
    seqids.push_back(Get32(p, 0));
    EXPECT_EQ(p[6] | p[7] << 8, static_cast<int>(p.size() - 6));
    if (group) {
      for (int i = 0; i < kParityShards; ++i) {
        const auto par = enc.Parity(i);
        EXPECT_EQ(par.size(), pkts.back().size());
        seqids.push_back(par[0] | par[1] << 8 | par[2] << 16 | static_cast<std::uint32_t>(par[3]) << 24);
        EXPECT_EQ(par[4] | par[5] << 8, kTypeParity);
        if (i == 0) parity0.assign(par.begin(), par.end());
      }
    }
  }
  std::vector<std::uint32_t> want;
  for (std::uint32_t s = kSeqidWrap - 13; s < kSeqidWrap; ++s) want.push_back(s);
  EXPECT_EQ(seqids, want);
  EXPECT_EQ(enc.NextSeqid(), 0u);
  // The first parity row over the zero-padded shards from byte 6.
  ReedSolomon rs(kDataShards, kParityShards);
  Bytes expect(parity0.size() - 6, 0);
  for (int i = 0; i < kDataShards; ++i) {
    Bytes padded(pkts[i].begin() + 6, pkts[i].end());
    padded.resize(expect.size(), 0);
    gf::MulAddBaseline(rs.ParityRow(0)[i], padded.data(), expect.data(), expect.size());
  }
  EXPECT_EQ(Bytes(parity0.begin() + 6, parity0.end()), expect);
}

// One encoded group of data datagrams with varied lengths and its parity.
std::vector<Bytes> EncodedGroup(std::uint32_t firstSeqid) {
  FecEncoder enc;
  enc.SetNextSeqid(firstSeqid);
  std::vector<Bytes> out;
  for (int i = 0; i < kDataShards; ++i) {
    Bytes p = Pattern(30 + 50 * i, 100 + i);
    if (enc.Encode(p)) {
      out.push_back(p);
      for (int k = 0; k < kParityShards; ++k) out.emplace_back(enc.Parity(k).begin(), enc.Parity(k).end());
    } else {
      out.push_back(p);
    }
  }
  return out;
}

TEST(FecDecoder, RestoresMissingDataShardsFromAnyTen) {
  struct Case {
    std::vector<int> erased;
    std::vector<int> restored;
  } cases[] = {
      {{3}, {3}}, {{0, 12}, {0}}, {{1, 2, 10}, {1, 2}}, {{7, 8, 9}, {7, 8, 9}}, {{10, 11, 12}, {}}, {{1, 2, 3, 4}, {}},
  };
  for (std::uint32_t first : {0u, kSeqidWrap - 13}) {
    const auto group = EncodedGroup(first);
    for (const auto& c : cases) {
      SCOPED_TRACE(testing::PrintToString(c.erased) + " from " + std::to_string(first));
      FecDecoder dec;
      std::vector<Bytes> got;
      // Every datagram twice: a duplicate is dropped.
      for (int i = 0; i < kDataShards + kParityShards; ++i) {
        if (std::count(c.erased.begin(), c.erased.end(), i)) continue;
        for (int twice = 0; twice < 2; ++twice) {
          for (const auto& r : dec.Decode(group[i], 0)) got.emplace_back(r.begin(), r.end());
        }
      }
      ASSERT_EQ(got.size(), c.restored.size());
      std::vector<Bytes> want;
      for (int k : c.restored) {
        Bytes w(group[k].begin() + 6, group[k].end());
        w.resize(got.empty() ? 0 : got[0].size(), 0);  // padded to the group's longest
        want.push_back(w);
      }
      for (const auto& w : want) EXPECT_NE(std::find(got.begin(), got.end(), w), got.end());
    }
  }
}

TEST(FecDecoder, HoldsAtMost39AndForgetsAfter60s) {
  FecDecoder dec;
  // Two shards of each of 30 groups: never enough to restore, so they pile up to the bound.
  for (std::uint32_t g = 0; g < 30; ++g) {
    for (std::uint32_t k = 0; k < 2; ++k) {
      Bytes p = Pattern(40, g * 2 + k);
      p[0] = static_cast<std::uint8_t>(g * 13 + k);
      p[1] = p[2] = p[3] = 0;
      p[4] = 0xF1;
      p[5] = 0;
      dec.Decode(p, 0);
    }
  }
  EXPECT_EQ(dec.Held(), 39u);
  Bytes late = Pattern(40, 99);
  late[0] = 200, late[1] = 1, late[2] = late[3] = 0, late[4] = 0xF1, late[5] = 0;
  dec.Decode(late, 60001);
  EXPECT_EQ(dec.Held(), 1u);
}

// ---------------------------------------------------------------------------------------------
// The engine on an in-memory link

struct Seg {
  std::uint8_t cmd;
  std::uint16_t wnd;
  std::uint32_t ts, sn, una;
  std::uint32_t len;
};

std::vector<Seg> Parse(const Bytes& d) {
  std::vector<Seg> out;
  for (std::size_t at = 0; at + kOverhead <= d.size();) {
    Seg s{d[at + 4], static_cast<std::uint16_t>(d[at + 6] | d[at + 7] << 8), Get32(d, at + 8), Get32(d, at + 12),
          Get32(d, at + 16), Get32(d, at + 20)};
    out.push_back(s);
    at += kOverhead + s.len;
  }
  return out;
}

// Two engines a and b joined by queues; datagrams pass only when Deliver is called, through an
// optional filter (false drops one).
struct Pair {
  std::uint32_t now = 0;
  std::vector<Bytes> toB, toA;
  Arq a{7, {}, [this] { return now; }, [this](std::span<std::uint8_t> p) { toB.emplace_back(p.begin() + 8, p.end()); }};
  Arq b{7, {}, [this] { return now; }, [this](std::span<std::uint8_t> p) { toA.emplace_back(p.begin() + 8, p.end()); }};
  using Filter = std::function<bool(std::uint32_t now, const Bytes&)>;
  Filter filterAB, filterBA;
  std::vector<std::pair<std::uint32_t, Seg>> seenAB;  // (time, segment) sent a -> b

  void Deliver() {
    auto run = [&](std::vector<Bytes>& q, Arq& to, const Filter& f, bool ab) {
      auto batch = std::move(q);
      q.clear();
      for (const auto& d : batch) {
        if (ab) {
          for (const auto& s : Parse(d)) seenAB.emplace_back(now, s);
        }
        if (!f || f(now, d)) to.Input(d, true);
      }
    };
    run(toB, b, filterAB, true);
    run(toA, a, filterBA, false);
  }
  // Advances the clock by ms in 10 ms flushes.
  void Run(std::uint32_t ms) {
    for (std::uint32_t t = 0; t < ms; t += 10) {
      now += 10;
      a.Flush();
      b.Flush();
      Deliver();
    }
  }
  Bytes ReadAll(Arq& from) {
    Bytes out(from.Readable());
    out.resize(from.Recv(out));
    return out;
  }
  std::vector<std::uint32_t> PushTimes(std::uint32_t sn) const {
    std::vector<std::uint32_t> t;
    for (const auto& [when, s] : seenAB) {
      if (s.cmd == kCmdPush && s.sn == sn) t.push_back(when);
    }
    return t;
  }
};

TEST(Arq, RetransmitsAtTheTimeOutWithTheTimeOutGrowingByHalf) {
  Pair p;
  int dropped = 0;
  p.filterAB = [&](std::uint32_t, const Bytes& d) {
    for (const auto& s : Parse(d)) {
      if (s.cmd == kCmdPush && dropped < 2) return ++dropped, false;
    }
    return true;
  };
  const Bytes data = Pattern(100, 5);
  p.a.Send(data);
  p.Run(1000);
  // Initial RTO 200 ms: sent at 10, resent at 210, then the RTO is 200 + 100: at 510.
  EXPECT_EQ(p.PushTimes(0), (std::vector<std::uint32_t>{10, 210, 510}));
  EXPECT_EQ(p.ReadAll(p.b), data);
  EXPECT_EQ(p.a.Counters().lost, 2u);
  EXPECT_EQ(p.a.WaitSnd(), 0u);
}

TEST(Arq, FastAndEarlyResend) {
  struct Case {
    const char* name;
    int laterAcks;       // segments after the lost one that get through
    bool moreToSend;     // new data goes out in the flush after the acks
    bool resentEarly;    // resent well before the 200 ms time-out
  } cases[] = {
      {"two later acks: fast resend", 2, true, true},
      {"one later ack, new data going out: waits", 1, true, false},
      {"one later ack, nothing new: early resend", 1, false, true},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    Pair p;
    // The peer's window is known before the test (a first exchange).
    p.b.Send(Bytes{1});
    p.Run(20);
    p.ReadAll(p.a);
    const std::uint32_t mss = p.a.Mss();
    bool first = true;
    p.filterAB = [&](std::uint32_t, const Bytes& d) {
      for (const auto& s : Parse(d)) {
        if (s.cmd == kCmdPush && s.sn == 0 && first) return first = false, false;
      }
      return true;
    };
    p.a.Send(Pattern(mss * (1 + c.laterAcks), 6));
    p.now += 10;
    p.a.Flush();  // sn 0 .. laterAcks go out; sn 0 is lost
    p.Deliver();  // b acks the later ones ...
    if (c.moreToSend) p.a.Send(Pattern(mss, 7));
    p.now += 10;
    p.b.Flush();
    p.Deliver();  // ... which a takes in
    p.now += 10;
    p.a.Flush();
    p.Deliver();
    const auto times = p.PushTimes(0);
    ASSERT_GE(times.size(), 1u);
    EXPECT_EQ(times.size() >= 2 && times[1] < 100, c.resentEarly) << testing::PrintToString(times);
    p.Run(1000);
    EXPECT_EQ(p.a.WaitSnd(), 0u);
  }
}

TEST(Arq, WindowOf1024AndZeroWindowProbing) {
  Pair p;
  const std::uint32_t mss = p.a.Mss();
  const std::size_t total = 3000;
  const Bytes data = Pattern(mss * total, 8);
  std::uint32_t zeroSince = 0;  // when b first said its window is full
  int tells = 0;
  p.filterBA = [&](std::uint32_t now, const Bytes& d) {
    for (const auto& s : Parse(d)) {
      if (s.wnd == 0 && zeroSince == 0) zeroSince = now;
      tells += s.cmd == kCmdWins;
    }
    return true;
  };
  p.a.Send(data);
  p.Run(2000);  // b does not read
  std::uint32_t maxSn = 0;
  for (const auto& [when, s] : p.seenAB) {
    if (s.cmd == kCmdPush) maxSn = std::max(maxSn, s.sn);
  }
  EXPECT_EQ(maxSn, 1023u) << "in flight at most the peer's 1,024 slots";
  EXPECT_EQ(p.b.Readable(), std::size_t{1024} * mss);
  EXPECT_EQ(p.a.RemoteWindow(), 0u);
  EXPECT_FALSE(p.a.CanSend());

  // Asked after 7 s, then 10.5 s later; b answers each with its (still empty) window.
  ASSERT_GT(zeroSince, 0u);
  p.Run(19000);
  std::vector<std::uint32_t> asks;
  for (const auto& [when, s] : p.seenAB) {
    if (s.cmd == kCmdWask) asks.push_back(when - zeroSince);
  }
  ASSERT_EQ(asks.size(), 2u);
  EXPECT_EQ(tells, 2);
  EXPECT_NEAR(asks[0], 7000, 20);
  EXPECT_NEAR(asks[1] - asks[0], 10500, 20);

  // b reads: its window opens, it says so at once, and the rest follows.
  Bytes got = p.ReadAll(p.b);
  for (int i = 0; i < 200 && got.size() < data.size(); ++i) {
    p.Run(10);
    const Bytes more = p.ReadAll(p.b);
    got.insert(got.end(), more.begin(), more.end());
  }
  EXPECT_EQ(got, data);
}

TEST(Arq, DuplicateAndOutOfOrderSegments) {
  Pair p;
  // Every batch a -> b arrives reversed and twice.
  const Bytes data = Pattern(50 * 1318 + 77, 9);
  p.a.Send(data);
  Bytes got;
  for (int i = 0; i < 100 && got.size() < data.size(); ++i) {
    p.now += 10;
    p.a.Flush();
    p.b.Flush();
    std::reverse(p.toB.begin(), p.toB.end());
    auto batch = p.toB;
    p.toB.insert(p.toB.end(), batch.begin(), batch.end());
    p.Deliver();
    const Bytes more = p.ReadAll(p.b);
    got.insert(got.end(), more.begin(), more.end());
  }
  EXPECT_EQ(got, data);
  EXPECT_GE(p.b.Counters().repeated, 50u);
}

TEST(Arq, RestoredSegmentsLeaveWindowAndRttAlone) {
  for (bool regular : {true, false}) {
    SCOPED_TRACE(regular);
    Pair p;
    p.a.Send(Bytes(10, 1));
    p.now = 100;
    p.a.Flush();
    p.toB.clear();
    // An acknowledgement of sn 0 sent at ts 100, with a window of 5, arriving at 400.
    Bytes ack(kOverhead, 0);
    ack[0] = 7, ack[4] = kCmdAck, ack[6] = 5, ack[8] = 100;
    ack[16] = 1;  // una 1
    p.now = 400;
    const std::uint32_t rtoBefore = p.a.Rto();
    ASSERT_EQ(p.a.Input(ack, regular), 0);
    EXPECT_EQ(p.a.WaitSnd(), 0u);
    EXPECT_EQ(p.a.RemoteWindow(), regular ? 5u : 32u);
    EXPECT_EQ(p.a.Rto() != rtoBefore, regular);
  }
}

TEST(Link, RestoresADroppedDataShardOfEveryGroup) {
  std::uint32_t now = 0;
  Link a(9, [&] { return now; }), b(9, [&] { return now; });
  const Bytes data = Pattern(300000, 11);
  a.Send(data);
  Bytes got;
  for (int i = 0; i < 300 && got.size() < data.size(); ++i) {
    now += 10;
    a.Flush();
    b.Flush();
    for (const auto& d : a.Pending()) {
      const bool droppedShard = (d[4] == 0xF1) && Get32(d, 0) % 13 == 4;
      if (!droppedShard) b.Input(d);
    }
    a.Consume(a.Pending().size());
    for (const auto& d : b.Pending()) a.Input(d);
    b.Consume(b.Pending().size());
    Bytes more(b.Engine().Readable());
    more.resize(b.Recv(more));
    got.insert(got.end(), more.begin(), more.end());
  }
  EXPECT_EQ(got, data);
  EXPECT_GT(b.Counters().fecRecovered, 20u);
  EXPECT_EQ(b.Counters().fecErrors, 0u);
}

}  // namespace
}  // namespace kcp
