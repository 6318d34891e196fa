#pragma once
#include <atomic>
#include <cstdint>

namespace fakedns {

// Counters of one fake-address service, shared with its mapper and DNS server.
struct Statistics {
  std::atomic<std::uint64_t> DNSQueries{0};
  std::atomic<std::uint64_t> DNSResponses{0};
  std::atomic<std::uint64_t> DNSErrors{0};
  std::atomic<std::uint64_t> MappingHits{0};
  std::atomic<std::uint64_t> MappingMisses{0};
  std::atomic<std::uint64_t> MappingEvicted{0};
  std::atomic<std::uint64_t> IPRecycled{0};
};

}  // namespace fakedns
