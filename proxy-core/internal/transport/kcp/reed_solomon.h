#pragma once
// Systematic Reed-Solomon erasure code over GF(2^8) (polynomial 0x11D), built as the error
// correction of KCP servers builds it: the (data + parity) x data Vandermonde matrix V[r][c] = r^c
// multiplied by the inverse of its top square, so the data shards pass unchanged and each parity
// shard is a fixed linear mix of them. Any `data` of the shards restore the rest.
#include <cstddef>
#include <cstdint>
#include <span>
#include <vector>

namespace kcp {

class ReedSolomon {
 public:
  // 1 <= data, 1 <= parity, data + parity <= 256.
  ReedSolomon(int data, int parity);

  int DataShards() const { return data_; }
  int ParityShards() const { return parity_; }
  // Row r (0-based) of the parity part of the matrix.
  std::span<const std::uint8_t> ParityRow(int r) const;

  // Computes the parity shards from the data shards; every shard has len bytes.
  void Encode(std::span<const std::uint8_t* const> data, std::span<std::uint8_t* const> parity,
              std::size_t len) const;

  // Restores the missing data shards in place. shards has data + parity entries, each of len
  // bytes; present[i] says which hold their bytes (a missing one still points at writable room).
  // False when fewer than `data` shards are present; parity shards are left as they are.
  bool ReconstructData(std::span<std::uint8_t* const> shards, std::span<const bool> present,
                       std::size_t len) const;

 private:
  int data_, parity_;
  std::vector<std::uint8_t> matrix_;  // (data + parity) x data, row-major
};

namespace gf {
std::uint8_t Mul(std::uint8_t a, std::uint8_t b);
// dst[i] ^= c * src[i] for n bytes (vector code where the processor has it).
void MulAdd(std::uint8_t c, const std::uint8_t* src, std::uint8_t* dst, std::size_t n);
// The same one byte at a time, for the comparisons of tests and the benchmark.
void MulAddBaseline(std::uint8_t c, const std::uint8_t* src, std::uint8_t* dst, std::size_t n);
}  // namespace gf

}  // namespace kcp
