/*
 * Stamps outgoing datagrams with a running seqid, a type and a size, and derives three parity
 * datagrams from each ten data ones; on the receiving side it rebuilds lost data from any ten of a
 * group's thirteen. A seqid's remainder modulo 13 is its slot in the group, so both sides agree on
 * the grouping without further fields. The encoder collects one group at a time and starts over
 * after its parity, while the decoder keeps a bounded list sorted by seqid and recycles buffers
 * through a spare pool.
 */
#include "internal/transport/kcp/fec.h"

#include <algorithm>
#include <cstring>

namespace kcp {

namespace {

constexpr int kShards = kDataShards + kParityShards;
constexpr std::size_t kRxLimit = 3 * kShards;  // datagrams held for groups still incomplete
constexpr std::int32_t kExpireMs = 60000;

void put16(std::uint8_t* p, std::uint16_t v) {
  p[0] = static_cast<std::uint8_t>(v);
  p[1] = static_cast<std::uint8_t>(v >> 8);
}
void put32(std::uint8_t* p, std::uint32_t v) {
  for (int i = 0; i < 4; ++i) p[i] = static_cast<std::uint8_t>(v >> (8 * i));
}
std::uint16_t get16(const std::uint8_t* p) { return static_cast<std::uint16_t>(p[0] | p[1] << 8); }
std::uint32_t get32(const std::uint8_t* p) {
  return std::uint32_t{p[0]} | std::uint32_t{p[1]} << 8 | std::uint32_t{p[2]} << 16 | std::uint32_t{p[3]} << 24;
}
// Signed distance modulo 2^32, so order survives the wrap: diff(0, 4294967286) is 10, which sorts
// seqid 0 after the last one before it.
std::int32_t diff(std::uint32_t later, std::uint32_t earlier) { return static_cast<std::int32_t>(later - earlier); }

}  // namespace

FecEncoder::FecEncoder()
    : rs_(kDataShards, kParityShards), shards_(kShards, std::vector<std::uint8_t>(kMaxDatagram)) {}

// Empty until the first group completes, since paritySize_ starts at 0.
std::span<const std::uint8_t> FecEncoder::Parity(int i) const { return {shards_[kDataShards + i].data(), paritySize_}; }

bool FecEncoder::Encode(std::span<std::uint8_t> pkt) {
  // No modulo here: groups start at multiples of 13 and kSeqidWrap is one too, so the wrap can
  // only fall after a group's last parity shard.
  put32(pkt.data(), next_++);
  put16(pkt.data() + 4, kTypeData);
  // A 37-byte datagram stores 31. The field lies inside the encoded range, so a restored shard
  // carries its true length despite the padding.
  put16(pkt.data() + kFecHeader, static_cast<std::uint16_t>(pkt.size() - kFecHeader));
  const std::size_t size = std::min(pkt.size(), kMaxDatagram);
  auto& shard = shards_[count_];
  std::memcpy(shard.data() + kFecHeader, pkt.data() + kFecHeader, size - kFecHeader);
  // Zero the tail now: the group's longest may still grow.
  std::memset(shard.data() + size, 0, kMaxDatagram - size);
  maxSize_ = std::max(maxSize_, size);
  if (++count_ < kDataShards) return false;

  const std::size_t len = maxSize_ - kFecHeader;
  const std::uint8_t* data[kDataShards];
  std::uint8_t* parity[kParityShards];
  for (int i = 0; i < kDataShards; ++i) data[i] = shards_[i].data() + kFecHeader;
  for (int i = 0; i < kParityShards; ++i) parity[i] = shards_[kDataShards + i].data() + kFecHeader;
  rs_.Encode(data, parity, len);
  for (int i = 0; i < kParityShards; ++i) {
    std::uint8_t* p = shards_[kDataShards + i].data();
    put32(p, next_);
    put16(p + 4, kTypeParity);
    next_ = (next_ + 1) % kSeqidWrap;
  }
  // Kept apart from maxSize_, which restarts for the next group while Parity() still needs this
  // length.
  paritySize_ = maxSize_;
  count_ = 0;
  maxSize_ = 0;
  return true;
}

std::uint32_t FecDecoder::Element::seqid() const { return get32(bytes.data()); }
std::uint16_t FecDecoder::Element::type() const { return get16(bytes.data() + 4); }

FecDecoder::FecDecoder() : rs_(kDataShards, kParityShards) {}

void FecDecoder::freeRange(std::size_t first, std::size_t n) {
  for (std::size_t i = first; i < first + n; ++i) spare_.push_back(std::move(rx_[i].bytes));
  rx_.erase(rx_.begin() + static_cast<std::ptrdiff_t>(first), rx_.begin() + static_cast<std::ptrdiff_t>(first + n));
}

const std::vector<std::span<const std::uint8_t>>& FecDecoder::Decode(std::span<const std::uint8_t> pkt,
                                                                    std::uint32_t nowMs) {
  out_.clear();
  // The views returned last time point into these buffers, so they are recycled only now; even a
  // rejected datagram ends their validity.
  for (auto& r : recovered_) spare_.push_back(std::move(r));
  recovered_.clear();
  if (pkt.size() < kFecHeaderPlus2 || pkt.size() > kMaxDatagram) return out_;
  const std::uint32_t seqid = get32(pkt.data());

  // Insert in seqid order (with the 32-bit wrap), dropping a duplicate.
  std::size_t insert = 0;
  // Scanning from the back lets an in-order arrival stop at the first comparison. If no held seqid
  // is lower, insert stays 0.
  for (std::size_t i = rx_.size(); i-- > 0;) {
    const std::uint32_t s = rx_[i].seqid();
    if (s == seqid) return out_;
    if (diff(seqid, s) > 0) {
      insert = i + 1;
      break;
    }
  }
  Element e;
  if (!spare_.empty()) {
    e.bytes = std::move(spare_.back());
    spare_.pop_back();
  }
  e.bytes.assign(pkt.begin(), pkt.end());
  e.ts = nowMs;
  rx_.insert(rx_.begin() + static_cast<std::ptrdiff_t>(insert), std::move(e));

  const std::uint32_t begin = seqid - seqid % kShards;
  const std::uint32_t end = begin + kShards - 1;
  // At most seqid % 13 entries of the group can precede this one, so 13 positions from there cover
  // the whole group. Seqid 30 at index 6 has slot 4: the group is 26 to 38 and the search starts
  // at index 2.
  std::size_t searchBegin = insert >= seqid % kShards ? insert - seqid % kShards : 0;
  std::size_t searchEnd = std::min(searchBegin + kShards - 1, rx_.size() - 1);

  if (searchEnd - searchBegin + 1 >= static_cast<std::size_t>(kDataShards)) {
    int numShard = 0, numData = 0;
    std::size_t first = 0, maxLen = 0;
    const std::uint8_t* have[kShards] = {};
    std::size_t lens[kShards] = {};
    for (std::size_t i = searchBegin; i <= searchEnd; ++i) {
      const std::uint32_t s = rx_[i].seqid();
      if (diff(s, end) > 0) break;
      if (diff(s, begin) < 0) continue;
      const int k = static_cast<int>(s % kShards);
      have[k] = rx_[i].bytes.data() + kFecHeader;
      lens[k] = rx_[i].bytes.size() - kFecHeader;
      if (++numShard == 1) first = i;
      if (rx_[i].type() == kTypeData) ++numData;
      maxLen = std::max(maxLen, lens[k]);
    }
    // With all data present nothing needs restoring. The group's entries are adjacent because rx_
    // is sorted, so first and numShard describe them fully.
    if (numData == kDataShards) {
      freeRange(first, static_cast<std::size_t>(numShard));
    } else if (numShard >= kDataShards) {
      // Shards padded to the longest in room of their own; the missing data shards are
      // written there.
      std::vector<std::vector<std::uint8_t>> work(kShards);
      std::uint8_t* ptrs[kShards];
      bool present[kShards];
      for (int k = 0; k < kShards; ++k) {
        auto& w = work[k];
        if (!spare_.empty()) {
          w = std::move(spare_.back());
          spare_.pop_back();
        }
        // The zero fill repeats the encoder's padding, without which the parity would not match.
        w.assign(maxLen, 0);
        present[k] = have[k] != nullptr;
        if (present[k]) std::memcpy(w.data(), have[k], lens[k]);
        ptrs[k] = w.data();
      }
      if (rs_.ReconstructData(ptrs, present, maxLen)) {
        for (int k = 0; k < kDataShards; ++k) {
          if (!present[k]) recovered_.push_back(std::move(work[k]));
        }
      }
      for (auto& w : work) {
        // Buffers moved into recovered_ have no capacity left and stay out of the pool.
        if (!w.empty() || w.capacity()) spare_.push_back(std::move(w));
      }
      // Must follow the copies above, as have points into these entries. The group goes even if
      // reconstruction failed.
      freeRange(first, static_cast<std::size_t>(numShard));
    }
  }

  // A call adds at most one entry, so dropping the lowest seqid restores the bound of 39.
  if (rx_.size() > kRxLimit) freeRange(0, 1);
  // Counts from the front and stops at the first entry young enough: an age of 60000 ms stays,
  // 60001 goes.
  std::size_t expired = 0;
  while (expired < rx_.size() && diff(nowMs, rx_[expired].ts) > kExpireMs) ++expired;
  if (expired) freeRange(0, expired);
  if (spare_.size() > 2 * kShards) spare_.resize(2 * kShards);

  for (const auto& r : recovered_) out_.emplace_back(r.data(), r.size());
  return out_;
}

}  // namespace kcp
