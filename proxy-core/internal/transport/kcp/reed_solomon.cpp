/*
 * Builds a systematic coding matrix over GF(2^8) and applies it to whole shards. The field
 * arithmetic reads one set of tables filled on first use. The constructor turns a Vandermonde
 * matrix into one whose top square is the identity, Encode applies its lower rows to the data
 * shards, and ReconstructData inverts the rows of the shards at hand to rebuild the missing ones.
 * Both go through gf::MulAdd, which adds into its destination, so they zero each output shard
 * first.
 */
#include "internal/transport/kcp/reed_solomon.h"

#include <immintrin.h>

#include <array>
#include <cstring>
#include <stdexcept>

namespace kcp {

namespace gf {
namespace {

struct Tables {
  std::array<std::uint8_t, 256> exp{};  // exp[i] = 2^i (i < 255)
  // log[0] stays 0 but means nothing, since zero has no logarithm; code that looks up a logarithm
  // must deal with zero first.
  std::array<std::uint8_t, 256> log{};
  // mul[c][x] = c * x, and per c the products of the low and high nibbles for the vector code.
  std::array<std::array<std::uint8_t, 256>, 256> mul{};
  // A row is 32 bytes and the array is 32-byte aligned, so both 16-byte halves of a row meet the
  // alignment _mm_load_si128 demands.
  alignas(32) std::array<std::array<std::uint8_t, 32>, 256> lowHigh{};

  Tables() {
    unsigned x = 1;
    for (int i = 0; i < 255; ++i) {
      exp[i] = static_cast<std::uint8_t>(x);
      log[x] = static_cast<std::uint8_t>(i);
      x <<= 1;
      // Reduces by the polynomial once bit 8 appears: 0x80 doubles to 0x100, which becomes 0x1D.
      if (x & 0x100) x ^= 0x11D;
    }
    exp[255] = exp[0];
    for (int a = 0; a < 256; ++a) {
      for (int b = 0; b < 256; ++b) {
        // A product is the sum of logarithms modulo 255. Example: 2 * 128 has logarithms 1 and 7,
        // and exp[8] is 0x1D.
        mul[a][b] = (a == 0 || b == 0) ? 0 : exp[(log[a] + log[b]) % 255];
      }
      // A byte is its low nibble XOR its shifted high nibble, so 32 entries per coefficient
      // suffice: c * 0x35 = lowHigh[c][5] ^ lowHigh[c][16 + 3].
      for (int n = 0; n < 16; ++n) {
        lowHigh[a][n] = mul[a][n];
        lowHigh[a][16 + n] = mul[a][n << 4];
      }
    }
  }
};

const Tables& tables() {
  static const Tables t;
  return t;
}

// The outer modulo maps a = 1, whose logarithm is 0, back to exp[0]. Precondition: a is not zero;
// invert passes only a non-zero pivot.
std::uint8_t inverse(std::uint8_t a) { return tables().exp[(255 - tables().log[a]) % 255]; }

// The case n == 0 comes first so that 0^0 is 1, which makes row 0 of the Vandermonde matrix 1, 0,
// 0, and so on.
std::uint8_t power(std::uint8_t a, int n) {
  if (n == 0) return 1;
  if (a == 0) return 0;
  return tables().exp[(tables().log[a] * n) % 255];
}

// 16 bytes per step: each byte's product is the XOR of its two nibbles' products, looked up
// with a byte shuffle in the coefficient's two 16-entry tables.
__attribute__((target("ssse3"))) void mulAddSSSE3(std::uint8_t c, const std::uint8_t* src, std::uint8_t* dst,
                                                  std::size_t n) {
  const auto* t = tables().lowHigh[c].data();
  const __m128i low = _mm_load_si128(reinterpret_cast<const __m128i*>(t));
  const __m128i high = _mm_load_si128(reinterpret_cast<const __m128i*>(t + 16));
  const __m128i mask = _mm_set1_epi8(0x0f);
  std::size_t i = 0;
  for (; i + 16 <= n; i += 16) {
    const __m128i x = _mm_loadu_si128(reinterpret_cast<const __m128i*>(src + i));
    const __m128i lo = _mm_shuffle_epi8(low, _mm_and_si128(x, mask));
    // SSE has no shift of single bytes, so 64-bit lanes are shifted and the mask drops the bits
    // that cross over from the neighbouring byte. It also keeps the index below 16; a set top bit
    // would make the shuffle return zero.
    const __m128i hi = _mm_shuffle_epi8(high, _mm_and_si128(_mm_srli_epi64(x, 4), mask));
    __m128i d = _mm_loadu_si128(reinterpret_cast<const __m128i*>(dst + i));
    d = _mm_xor_si128(d, _mm_xor_si128(lo, hi));
    _mm_storeu_si128(reinterpret_cast<__m128i*>(dst + i), d);
  }
  const auto& m = tables().mul[c];
  for (; i < n; ++i) dst[i] ^= m[src[i]];
}

__attribute__((target("avx2"))) void mulAddAVX2(std::uint8_t c, const std::uint8_t* src, std::uint8_t* dst,
                                                std::size_t n) {
  const auto* t = tables().lowHigh[c].data();
  // The AVX2 shuffle looks up within each 128-bit lane, so both lanes need a copy of the 16-entry
  // table.
  const __m256i low = _mm256_broadcastsi128_si256(_mm_load_si128(reinterpret_cast<const __m128i*>(t)));
  const __m256i high = _mm256_broadcastsi128_si256(_mm_load_si128(reinterpret_cast<const __m128i*>(t + 16)));
  const __m256i mask = _mm256_set1_epi8(0x0f);
  std::size_t i = 0;
  for (; i + 32 <= n; i += 32) {
    const __m256i x = _mm256_loadu_si256(reinterpret_cast<const __m256i*>(src + i));
    const __m256i lo = _mm256_shuffle_epi8(low, _mm256_and_si256(x, mask));
    const __m256i hi = _mm256_shuffle_epi8(high, _mm256_and_si256(_mm256_srli_epi64(x, 4), mask));
    __m256i d = _mm256_loadu_si256(reinterpret_cast<const __m256i*>(dst + i));
    d = _mm256_xor_si256(d, _mm256_xor_si256(lo, hi));
    _mm256_storeu_si256(reinterpret_cast<__m256i*>(dst + i), d);
  }
  const auto& m = tables().mul[c];
  for (; i < n; ++i) dst[i] ^= m[src[i]];
}

}  // namespace

std::uint8_t Mul(std::uint8_t a, std::uint8_t b) { return tables().mul[a][b]; }

void MulAddBaseline(std::uint8_t c, const std::uint8_t* src, std::uint8_t* dst, std::size_t n) {
  const auto& m = tables().mul[c];
  for (std::size_t i = 0; i < n; ++i) dst[i] ^= m[src[i]];
}

// Picked once at first use rather than through an ifunc, which runs before sanitizer runtimes
// are ready.
void MulAdd(std::uint8_t c, const std::uint8_t* src, std::uint8_t* dst, std::size_t n) {
  using Fn = void (*)(std::uint8_t, const std::uint8_t*, std::uint8_t*, std::size_t);
  static const Fn impl = __builtin_cpu_supports("avx2")    ? mulAddAVX2
                         : __builtin_cpu_supports("ssse3") ? mulAddSSSE3
                                                           : MulAddBaseline;
  if (c == 0) return;
  impl(c, src, dst, n);
}

}  // namespace gf

namespace {

using Matrix = std::vector<std::uint8_t>;

// Inverts the k x k matrix m (row-major) by Gauss-Jordan elimination; false when singular.
bool invert(Matrix& m, int k) {
  // inv starts as the identity and receives the same row operations as m; once m is the identity,
  // inv is the inverse.
  Matrix inv(static_cast<std::size_t>(k) * k, 0);
  for (int i = 0; i < k; ++i) inv[i * k + i] = 1;
  auto row = [k](Matrix& a, int r) { return a.data() + static_cast<std::size_t>(r) * k; };
  for (int col = 0; col < k; ++col) {
    // Field arithmetic is exact, so the first non-zero pivot will do and no search for a largest
    // one is needed.
    int pivot = col;
    while (pivot < k && row(m, pivot)[col] == 0) ++pivot;
    // m is partly reduced by now, so a caller must not use it after false.
    if (pivot == k) return false;
    if (pivot != col) {
      for (int j = 0; j < k; ++j) {
        std::swap(row(m, pivot)[j], row(m, col)[j]);
        std::swap(row(inv, pivot)[j], row(inv, col)[j]);
      }
    }
    const std::uint8_t scale = gf::inverse(row(m, col)[col]);
    for (int j = 0; j < k; ++j) {
      row(m, col)[j] = gf::Mul(row(m, col)[j], scale);
      row(inv, col)[j] = gf::Mul(row(inv, col)[j], scale);
    }
    for (int r = 0; r < k; ++r) {
      // Copied before the loop, which turns this very element to zero at j == col while later
      // columns still need the factor.
      const std::uint8_t f = row(m, r)[col];
      if (r == col || f == 0) continue;
      for (int j = 0; j < k; ++j) {
        row(m, r)[j] ^= gf::Mul(f, row(m, col)[j]);
        row(inv, r)[j] ^= gf::Mul(f, row(inv, col)[j]);
      }
    }
  }
  m = std::move(inv);
  return true;
}

}  // namespace

ReedSolomon::ReedSolomon(int data, int parity) : data_(data), parity_(parity) {
  // Each row is built from its own field element r, and GF(2^8) has 256 of them.
  if (data < 1 || parity < 1 || data + parity > 256) throw std::invalid_argument("reed-solomon: bad shard counts");
  const int total = data + parity;
  Matrix vander(static_cast<std::size_t>(total) * data);
  for (int r = 0; r < total; ++r) {
    for (int c = 0; c < data; ++c) vander[r * data + c] = gf::power(static_cast<std::uint8_t>(r), c);
  }
  Matrix top(vander.begin(), vander.begin() + static_cast<std::ptrdiff_t>(data) * data);
  if (!invert(top, data)) throw std::logic_error("reed-solomon: singular matrix");
  matrix_.assign(static_cast<std::size_t>(total) * data, 0);
  for (int r = 0; r < total; ++r) {
    for (int c = 0; c < data; ++c) {
      std::uint8_t v = 0;
      // Multiplying by the inverse of the top square makes the first rows the identity. With 2
      // data and 1 parity shards, the parity row (1, 2) becomes (3, 2).
      for (int j = 0; j < data; ++j) v ^= gf::Mul(vander[r * data + j], top[j * data + c]);
      matrix_[r * data + c] = v;
    }
  }
}

std::span<const std::uint8_t> ReedSolomon::ParityRow(int r) const {
  return {matrix_.data() + static_cast<std::size_t>(data_ + r) * data_, static_cast<std::size_t>(data_)};
}

void ReedSolomon::Encode(std::span<const std::uint8_t* const> data, std::span<std::uint8_t* const> parity,
                         std::size_t len) const {
  for (int p = 0; p < parity_; ++p) {
    std::memset(parity[p], 0, len);
    const auto row = ParityRow(p);
    for (int c = 0; c < data_; ++c) gf::MulAdd(row[c], data[c], parity[p], len);
  }
}

bool ReedSolomon::ReconstructData(std::span<std::uint8_t* const> shards, std::span<const bool> present,
                                  std::size_t len) const {
  std::vector<int> missing, used;
  for (int i = 0; i < data_; ++i) {
    if (!present[i]) missing.push_back(i);
  }
  if (missing.empty()) return true;
  // Lower indices come first, so present data shards are preferred to parity shards.
  for (int i = 0; i < data_ + parity_ && static_cast<int>(used.size()) < data_; ++i) {
    if (present[i]) used.push_back(i);
  }
  if (static_cast<int>(used.size()) < data_) return false;
  // The rows of the shards at hand map the data to them; inverted, they map them back.
  Matrix sub(static_cast<std::size_t>(data_) * data_);
  for (int r = 0; r < data_; ++r) {
    std::memcpy(&sub[r * data_], &matrix_[static_cast<std::size_t>(used[r]) * data_], data_);
  }
  if (!invert(sub, data_)) return false;
  // Row m of the inverse rebuilds data shard m. Sources are present shards and outputs missing
  // ones, so a rebuilt shard does not disturb the next.
  for (int m : missing) {
    std::uint8_t* out = shards[m];
    std::memset(out, 0, len);
    for (int j = 0; j < data_; ++j) gf::MulAdd(sub[m * data_ + j], shards[used[j]], out, len);
  }
  return true;
}

}  // namespace kcp
