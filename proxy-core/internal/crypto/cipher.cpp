#include "internal/crypto/cipher.h"

#include <algorithm>
#include <cstring>

#include "deploy/settings.h"

namespace crypto {

namespace {
constexpr std::size_t kMinKey = 16;
}  // namespace

Cipher NewCipher(std::span<const std::uint8_t> key, std::string_view fallbackKey) {
  std::vector<std::uint8_t> k(key.begin(), key.end());
  if (k.empty()) k.assign(fallbackKey.begin(), fallbackKey.end());
  if (k.size() < kMinKey) k.resize(kMinKey, 0);
  const std::size_t len = k.size();
  auto stream = std::make_shared<std::vector<std::uint8_t>>(256 * len);
  for (std::size_t i = 0; i < stream->size(); ++i) {
    (*stream)[i] = static_cast<std::uint8_t>(k[i % len] ^ (i % 256));
  }
  return Cipher(std::move(stream));
}

Cipher NewCipher(std::span<const std::uint8_t> key) { return NewCipher(key, deploy::kCipherFallbackKey); }

namespace {
// One 32-byte step; inlined into each variant below, so it gets that variant's instructions.
__attribute__((always_inline)) inline void xor32(std::uint8_t* dst, const std::uint8_t* src) {
  typedef std::uint8_t V __attribute__((vector_size(32)));
  V a, b;
  std::memcpy(&a, dst, sizeof a);
  std::memcpy(&b, src, sizeof b);
  a ^= b;
  std::memcpy(dst, &a, sizeof a);
}

// Whole 32-byte vectors where possible, then single bytes. Unaligned loads: neither side needs
// any alignment. Inlined into an AVX2 and a baseline (SSE2: two registers per step) variant.
__attribute__((always_inline)) inline void xorLoop(std::uint8_t* dst, const std::uint8_t* src, std::size_t n) {
  std::size_t i = 0;
  for (; i + 128 <= n; i += 128) {
    xor32(dst + i, src + i);
    xor32(dst + i + 32, src + i + 32);
    xor32(dst + i + 64, src + i + 64);
    xor32(dst + i + 96, src + i + 96);
  }
  for (; i + 32 <= n; i += 32) xor32(dst + i, src + i);
  for (; i < n; ++i) dst[i] ^= src[i];
}

__attribute__((target("avx2"))) void xorAVX2(std::uint8_t* dst, const std::uint8_t* src, std::size_t n) {
  xorLoop(dst, src, n);
}

}  // namespace

void XORBytesBaseline(std::uint8_t* dst, const std::uint8_t* src, std::size_t n) { xorLoop(dst, src, n); }

// Picked once at first use rather than through an ifunc, which runs before sanitizer runtimes
// are ready.
void XORBytes(std::uint8_t* dst, const std::uint8_t* src, std::size_t n) {
  static const auto impl = __builtin_cpu_supports("avx2") ? xorAVX2 : XORBytesBaseline;
  impl(dst, src, n);
}

void Cipher::XORInPlace(std::span<std::uint8_t> b) {
  const std::uint8_t* s = stream_->data();
  const std::size_t n = stream_->size();
  std::size_t off = static_cast<std::size_t>(pos_ % n);
  std::size_t done = 0;
  // The stream runs without a wrap from off to its end: XOR that run in one go, then start
  // again at stream byte 0.
  while (done < b.size()) {
    const std::size_t run = std::min(b.size() - done, n - off);
    XORBytes(b.data() + done, s + off, run);
    done += run;
    off = 0;
  }
  pos_ += b.size();
}

std::vector<std::uint8_t> Cipher::Encrypt(std::span<const std::uint8_t> b) const {
  std::vector<std::uint8_t> out(b.begin(), b.end());
  if (out.empty()) return out;
  Cipher fresh(stream_);
  fresh.XORInPlace(out);
  return out;
}

}  // namespace crypto
