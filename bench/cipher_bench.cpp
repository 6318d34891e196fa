// XORInPlace against the byte-by-byte rule it must equal, in the same run, on the buffer sizes
// the tunnel sees (a datagram, a relay read, a full write chunk). Prints GB/s per case and, at
// the end, the speed-up of XORInPlace over the rule for each size.
#include <benchmark/benchmark.h>

#include <cstdio>
#include <map>
#include <string>
#include <vector>

#include "internal/crypto/cipher.h"

namespace {

const std::vector<std::uint8_t> kKey = {0x3a, 0x91, 0x07, 0xc4, 0x5e, 0x22, 0xf0, 0x18,
                                        0x6b, 0xd3, 0x49, 0x80, 0x0e, 0xa7, 0x71, 0x2c};

// The rule: b[j] ^= S[(pos + j) mod n], one byte at a time.
struct ByteByByte {
  std::vector<std::uint8_t> stream;
  std::uint64_t pos = 0;
  ByteByByte() : stream(256 * kKey.size()) {
    for (std::size_t i = 0; i < stream.size(); ++i)
      stream[i] = static_cast<std::uint8_t>(kKey[i % kKey.size()] ^ (i % 256));
  }
  void XOR(std::uint8_t* b, std::size_t m) {
    const std::size_t n = stream.size();
    for (std::size_t j = 0; j < m; ++j) b[j] ^= stream[(pos + j) % n];
    pos += m;
  }
};

// An odd start so that most calls begin and end mid-word and the stream wraps inside calls.
constexpr std::size_t kStart = 3;

void BM_XORInPlace(benchmark::State& state) {
  std::vector<std::uint8_t> buf(static_cast<std::size_t>(state.range(0)), 0x55);
  auto c = crypto::NewCipher(kKey);
  std::vector<std::uint8_t> skip(kStart);
  c.XORInPlace(skip);
  for (auto _ : state) {
    c.XORInPlace(buf);
    benchmark::DoNotOptimize(buf.data());
    benchmark::ClobberMemory();
  }
  state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations()) * state.range(0));
}

void BM_ByteByByte(benchmark::State& state) {
  std::vector<std::uint8_t> buf(static_cast<std::size_t>(state.range(0)), 0x55);
  ByteByByte ref;
  ref.pos = kStart;
  for (auto _ : state) {
    ref.XOR(buf.data(), buf.size());
    benchmark::DoNotOptimize(buf.data());
    benchmark::ClobberMemory();
  }
  state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations()) * state.range(0));
}

BENCHMARK(BM_XORInPlace)->Arg(1500)->Arg(32768)->Arg(262144);
BENCHMARK(BM_ByteByByte)->Arg(1500)->Arg(32768)->Arg(262144);

// Console output as usual, plus the ratio per size once everything has run.
class RatioReporter : public benchmark::ConsoleReporter {
 public:
  void ReportRuns(const std::vector<Run>& runs) override {
    ConsoleReporter::ReportRuns(runs);
    for (const auto& r : runs) {
      if (r.run_type != Run::RT_Iteration || r.error_occurred) continue;
      const auto name = r.benchmark_name();
      const auto slash = name.find('/');
      const auto it = r.counters.find("bytes_per_second");
      if (slash == std::string::npos || it == r.counters.end()) continue;
      rates_[std::stol(name.substr(slash + 1))][name.substr(0, slash)] = it->second.value;
    }
  }
  void Finalize() override {
    ConsoleReporter::Finalize();
    std::printf("\n%-8s %16s %16s %8s\n", "bytes", "XORInPlace GB/s", "byte rule GB/s", "ratio");
    for (const auto& [size, by] : rates_) {
      const auto fast = by.find("BM_XORInPlace"), slow = by.find("BM_ByteByByte");
      if (fast == by.end() || slow == by.end()) continue;
      std::printf("%-8ld %16.2f %16.2f %7.1fx\n", size, fast->second / 1e9,
                  slow->second / 1e9, fast->second / slow->second);
    }
  }

 private:
  std::map<long, std::map<std::string, double>> rates_;
};

}  // namespace

int main(int argc, char** argv) {
  benchmark::Initialize(&argc, argv);
  RatioReporter reporter;
  benchmark::RunSpecifiedBenchmarks(&reporter);
  benchmark::Shutdown();
  return 0;
}
