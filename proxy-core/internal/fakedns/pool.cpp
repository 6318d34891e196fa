/*
 * Hands out addresses from configured CIDR ranges: IPv4 in sequence through an atomic cursor, IPv6
 * by putting random bits behind a fixed prefix. Both skip candidates that the caller's InUse check
 * reports as held, and both bound their search, so a full range ends in nullopt. UnifiedPool joins
 * one pool per family and routes Contains and Release by whether To4 accepts the address.
 * Releasing lowers a counter and frees nothing by itself: reuse depends on what InUse answers.
 */
#include "internal/fakedns/pool.h"

#include <openssl/rand.h>

namespace fakedns {

namespace {

std::uint32_t readBE32(const IP& ip) {
  return (std::uint32_t(ip[0]) << 24) | (std::uint32_t(ip[1]) << 16) |
         (std::uint32_t(ip[2]) << 8) | std::uint32_t(ip[3]);
}

IP be32(std::uint32_t v) {
  return IP{std::uint8_t(v >> 24), std::uint8_t(v >> 16), std::uint8_t(v >> 8), std::uint8_t(v)};
}

// Drawing an IPv6 address that is still held is astronomically rare in a /64 but certain in a
// tiny range; a bounded number of draws keeps a full tiny range from spinning.
constexpr int kV6Draws = 64;

}  // namespace

std::shared_ptr<Pool> Pool::New(std::string_view cidr, std::string* error) {
  std::string parseError;
  auto net = ParseCIDR(cidr, &parseError);
  if (!net) {
    *error = "解析CIDR失败: " + parseError;
    return nullptr;
  }
  // Checked before readBE32, which reads just the first four bytes.
  if (net->address.size() != 4) {
    *error = "只支持IPv4地址池";
    return nullptr;
  }
  // /31 and /32 leave no address between the network and broadcast addresses.
  if (net->prefixLen > 30) {
    *error = "无效的IPv4掩码";
    return nullptr;
  }
  std::uint32_t base = readBE32(net->address);
  std::uint32_t span = net->prefixLen == 0 ? 0 : (std::uint32_t(1) << (32 - net->prefixLen));
  std::uint32_t start = base + 1;
  std::uint32_t end = base + span - 2;  // wraps correctly for /0 (span 0)
  return std::shared_ptr<Pool>(new Pool(std::move(*net), start, end));
}

Pool::Pool(Network net, std::uint32_t start, std::uint32_t end)
    : net_(std::move(net)), start_(start), end_(end), current_(start) {}

// Claims the cursor's address by compare-and-swap, so two threads never get the same step of the
// sequence. A failed swap reloads the cursor and starts over.
std::uint32_t Pool::take() {
  for (;;) {
    std::uint32_t cur = current_.load();
    // After end_ is handed out the cursor rests at end_ + 1; the next caller moves it back to
    // start_ and must still win the second swap to claim that address.
    if (cur > end_ || cur < start_) {
      if (!current_.compare_exchange_weak(cur, start_)) continue;
      cur = start_;
    }
    std::uint32_t next = cur + 1;
    if (current_.compare_exchange_weak(cur, next)) return cur;
  }
}

std::optional<IP> Pool::Next(const InUse& inUse) {
  // Size() consecutive steps visit each address once from wherever the cursor stands. Held
  // addresses use up a step but are not counted as allocated.
  for (std::uint64_t tries = 0; tries < Size(); ++tries) {
    IP ip = be32(take());
    if (inUse && inUse(ip)) continue;
    allocated_.fetch_add(1);
    return ip;
  }
  return std::nullopt;
}

bool Pool::Contains(const IP& ip) const { return net_.Contains(ip); }

RandomSource SecureRandom() {
  return [](std::uint8_t* out, std::size_t n) {
    return RAND_bytes(out, static_cast<int>(n)) == 1;
  };
}

std::shared_ptr<PoolV6> PoolV6::New(std::string_view cidr, std::string* error,
                                    RandomSource random) {
  std::string parseError;
  auto net = ParseCIDR(cidr, &parseError);
  if (!net) {
    *error = "解析IPv6 CIDR失败: " + parseError;
    return nullptr;
  }
  if (net->address.size() != 16 || To4(net->address)) {
    *error = "IPv6地址池需要IPv6 CIDR";
    return nullptr;
  }
  // A /128 has no suffix to draw from.
  if (net->prefixLen >= 128) {
    *error = "无效的IPv6掩码";
    return nullptr;
  }
  // At most the low 64 bits are random: a /120 gets 8, while a /48 gets 64 and its bits 48 to 63
  // keep the prefix's value.
  int suffixLen = std::min(128 - net->prefixLen, 64);
  return std::shared_ptr<PoolV6>(new PoolV6(std::move(*net), suffixLen, std::move(random)));
}

PoolV6::PoolV6(Network net, int suffixLen, RandomSource random)
    : net_(std::move(net)), prefix_(net_.address), suffixLen_(suffixLen),
      random_(std::move(random)) {}

// Uniform r with 0 <= r < 2^suffixLen - 1, by rejection: the all-ones suffix never occurs.
std::optional<std::uint64_t> PoolV6::draw() {
  const std::uint64_t mask =
      suffixLen_ >= 64 ? ~std::uint64_t(0) : ((std::uint64_t(1) << suffixLen_) - 1);
  // With a one-bit suffix about half the draws are rejected; the bound also ends the loop when a
  // source keeps repeating the rejected value.
  for (int i = 0; i < 128; ++i) {
    std::uint8_t b[8];
    if (!random_ || !random_(b, sizeof b)) return std::nullopt;
    std::uint64_t r = 0;
    for (auto x : b) r = (r << 8) | x;
    r &= mask;
    if (r != mask) return r;
  }
  return std::nullopt;
}

std::optional<IP> PoolV6::NextV6(const InUse& inUse) {
  for (int attempt = 0; attempt < kV6Draws; ++attempt) {
    auto r = draw();
    // A failing source ends the call at once; only held candidates lead to another draw.
    if (!r) return std::nullopt;
    // The suffix is combined bit by bit, so a prefix length that is not a multiple of 8 keeps
    // its own bits and the address stays inside the range.
    IP ip = prefix_;
    std::uint64_t v = *r;
    for (int i = 15; i >= 8; --i) {
      ip[i] |= static_cast<std::uint8_t>(v & 0xff);
      v >>= 8;
    }
    if (inUse && inUse(ip)) continue;
    allocated_.fetch_add(1);
    return ip;
  }
  return std::nullopt;
}

std::shared_ptr<UnifiedPool> UnifiedPool::New(std::string_view v4, std::string_view v6,
                                              bool preferV6, std::string* error,
                                              RandomSource random) {
  auto pool = std::make_shared<UnifiedPool>();
  pool->preferV6_ = preferV6;
  std::string inner;
  // An empty string means that family is not wanted; a non-empty one that fails to parse fails the
  // whole pair.
  if (!v4.empty()) {
    pool->v4_ = Pool::New(v4, &inner);
    if (!pool->v4_) {
      *error = "创建IPv4池失败: " + inner;
      return nullptr;
    }
  }
  if (!v6.empty()) {
    pool->v6_ = PoolV6::New(v6, &inner, std::move(random));
    if (!pool->v6_) {
      *error = "创建IPv6池失败: " + inner;
      return nullptr;
    }
  }
  if (!pool->v4_ && !pool->v6_) {
    *error = "至少需要提供IPv4或IPv6地址池";
    return nullptr;
  }
  return pool;
}

std::optional<IP> UnifiedPool::NextV4(const InUse& inUse) {
  if (!v4_) return std::nullopt;
  return v4_->Next(inUse);
}

std::optional<IP> UnifiedPool::NextV6(const InUse& inUse) {
  if (!v6_) return std::nullopt;
  return v6_->NextV6(inUse);
}

bool UnifiedPool::Contains(const IP& ip) const {
  if (To4(ip)) return v4_ && v4_->Contains(ip);
  return v6_ && v6_->ContainsV6(ip);
}

// Checks the range, not whether the address was ever handed out, so callers must release once per
// allocation to keep the counts right.
void UnifiedPool::Release(const IP& ip) {
  if (To4(ip)) {
    if (v4_ && v4_->Contains(ip)) v4_->Release();
    return;
  }
  if (v6_ && v6_->ContainsV6(ip)) v6_->Release();
}

}  // namespace fakedns
