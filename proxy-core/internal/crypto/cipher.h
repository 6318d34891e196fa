#pragma once
// Repeating XOR key stream of the tunnel. The stream is derived once from the key and shared
// read-only by every copy of a cipher; each copy keeps its own position in it. Enciphering and
// deciphering are the same operation.
#include <cstddef>
#include <cstdint>
#include <memory>
#include <span>
#include <string_view>
#include <vector>

namespace crypto {

class Cipher {
 public:
  // XORs b in place with the key stream from the current position and advances the position.
  void XORInPlace(std::span<std::uint8_t> b);
  // A copy of b XORed with the stream from position 0; the cipher's position is untouched.
  std::vector<std::uint8_t> Encrypt(std::span<const std::uint8_t> b) const;
  // Back to position 0.
  void Reset() { pos_ = 0; }

  std::uint64_t Position() const { return pos_; }
  std::size_t StreamSize() const { return stream_->size(); }

 private:
  friend Cipher NewCipher(std::span<const std::uint8_t> key, std::string_view fallbackKey);
  explicit Cipher(std::shared_ptr<const std::vector<std::uint8_t>> stream)
      : stream_(std::move(stream)) {}

  std::shared_ptr<const std::vector<std::uint8_t>> stream_;
  std::uint64_t pos_ = 0;
};

// The cipher of a key: an empty key is replaced by fallbackKey (the deployment setting when not
// given), a key shorter than 16 bytes is padded with zero bytes to 16, and the stream of a key
// of length L has 256 x L bytes, byte i being key[i mod L] ^ (i mod 256).
Cipher NewCipher(std::span<const std::uint8_t> key, std::string_view fallbackKey);
Cipher NewCipher(std::span<const std::uint8_t> key);

// XORs dst with src over n bytes: the inner loop of the cipher, kept apart for the benchmark.
// Uses AVX2 where the CPU has it; the baseline variant is what other CPUs run.
void XORBytes(std::uint8_t* dst, const std::uint8_t* src, std::size_t n);
void XORBytesBaseline(std::uint8_t* dst, const std::uint8_t* src, std::size_t n);

}  // namespace crypto
