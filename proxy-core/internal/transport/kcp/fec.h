#pragma once
// The error-correction framing of KCP datagrams. Every datagram opens with `u32 seqid` and
// `u16 type` (0xF1 data, 0xF2 parity), little-endian. A data datagram goes on with `u16 size`
// (counting itself) and the KCP segments. After each group of data shards the parity shards
// follow at once; they are computed over the data datagrams from the size field on, zero-padded
// to the group's longest, and are as long as that longest datagram.
#include <cstddef>
#include <cstdint>
#include <deque>
#include <span>
#include <vector>

#include "internal/transport/kcp/reed_solomon.h"

namespace kcp {

constexpr std::size_t kFecHeader = 6;       // seqid + type
constexpr std::size_t kFecHeaderPlus2 = 8;  // + size: room a data datagram reserves
constexpr std::uint16_t kTypeData = 0xF1;
constexpr std::uint16_t kTypeParity = 0xF2;
constexpr int kDataShards = 10;
constexpr int kParityShards = 3;
constexpr std::size_t kMaxDatagram = 1500;  // longest datagram either side handles

class FecEncoder {
 public:
  FecEncoder();

  // Stamps the data datagram pkt (its first kFecHeaderPlus2 bytes are room for the header) with
  // the next seqid, type and size. True when it completed a group: the group's parity datagrams,
  // which go out right after it, are then Parity(0..kParityShards-1) until the next call.
  bool Encode(std::span<std::uint8_t> pkt);
  std::span<const std::uint8_t> Parity(int i) const;

  std::uint32_t NextSeqid() const { return next_; }
  // For tests of the wrap: continue as if next_ seqids had been used (a group's start).
  void SetNextSeqid(std::uint32_t next) { next_ = next; }

 private:
  ReedSolomon rs_;
  std::uint32_t next_ = 0;
  int count_ = 0;
  std::size_t maxSize_ = 0;
  std::size_t paritySize_ = 0;
  std::vector<std::vector<std::uint8_t>> shards_;  // kDataShards + kParityShards, kMaxDatagram each
};

// Seqids run up to the largest multiple of the group size below 2^32, then wrap to 0.
constexpr std::uint32_t kSeqidWrap = 0xFFFFFFFFu / (kDataShards + kParityShards) * (kDataShards + kParityShards);

class FecDecoder {
 public:
  FecDecoder();

  // Takes one datagram that starts with the error-correction header and returns the data shards
  // that it let the decoder restore, each from its size field on (the caller checks the size).
  // nowMs ages out what has waited 60 s. The views stay valid until the next call.
  const std::vector<std::span<const std::uint8_t>>& Decode(std::span<const std::uint8_t> pkt, std::uint32_t nowMs);

  std::size_t Held() const { return rx_.size(); }

 private:
  struct Element {
    std::vector<std::uint8_t> bytes;  // the whole datagram
    std::uint32_t ts = 0;
    std::uint32_t seqid() const;
    std::uint16_t type() const;
  };
  void freeRange(std::size_t first, std::size_t n);

  ReedSolomon rs_;
  std::deque<Element> rx_;  // ordered by seqid
  std::vector<std::vector<std::uint8_t>> spare_;
  std::vector<std::vector<std::uint8_t>> recovered_;
  std::vector<std::span<const std::uint8_t>> out_;
};

}  // namespace kcp
