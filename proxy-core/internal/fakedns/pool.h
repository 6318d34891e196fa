#pragma once
// Ranges of fake addresses: a sequential IPv4 pool, a random-suffix IPv6 pool, and a pair of them.
// Pools remember nothing about which address went to which name; the mappers do.
#include <atomic>
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>

#include "internal/fakedns/ip.h"

namespace fakedns {

// Tells whether an address is still held by a name; candidates for which it answers true are
// skipped. Called under the caller's lock.
using InUse = std::function<bool(const IP&)>;

class Pool {
 public:
  // nullptr with *error set on failure.
  static std::shared_ptr<Pool> New(std::string_view cidr, std::string* error);

  // The next address in order, wrapping from the end of the range to its start. With an InUse
  // check, addresses still held are skipped; nullopt only when every address of the range is held.
  std::optional<IP> Next(const InUse& inUse = nullptr);
  bool Contains(const IP& ip) const;
  std::uint32_t Size() const { return end_ - start_ + 1; }
  std::int32_t Allocated() const { return allocated_.load(); }
  void Release() { allocated_.fetch_sub(1); }
  const Network& Net() const { return net_; }

 private:
  Pool(Network net, std::uint32_t start, std::uint32_t end);
  std::uint32_t take();

  Network net_;
  std::uint32_t start_;
  std::uint32_t end_;
  std::atomic<std::uint32_t> current_;
  std::atomic<std::int32_t> allocated_{0};
};

// Source of random bytes for PoolV6; returns false on failure. Tests inject a failing one.
using RandomSource = std::function<bool(std::uint8_t* out, std::size_t n)>;
RandomSource SecureRandom();

class PoolV6 {
 public:
  static std::shared_ptr<PoolV6> New(std::string_view cidr, std::string* error,
                                     RandomSource random = SecureRandom());

  // A random address of the range (never the one whose suffix is all one bits); nullopt when the
  // random source fails, or when every drawn candidate is still in use.
  std::optional<IP> NextV6(const InUse& inUse = nullptr);
  bool ContainsV6(const IP& ip) const { return net_.Contains(ip); }
  std::int64_t Allocated() const { return allocated_.load(); }
  void Release() { allocated_.fetch_sub(1); }
  int SuffixLen() const { return suffixLen_; }

 private:
  PoolV6(Network net, int suffixLen, RandomSource random);
  std::optional<std::uint64_t> draw();

  Network net_;
  IP prefix_;
  int suffixLen_;
  RandomSource random_;
  std::atomic<std::int64_t> allocated_{0};
};

class UnifiedPool {
 public:
  static std::shared_ptr<UnifiedPool> New(std::string_view v4, std::string_view v6, bool preferV6,
                                          std::string* error,
                                          RandomSource random = SecureRandom());

  std::optional<IP> NextV4(const InUse& inUse = nullptr);
  std::optional<IP> NextV6(const InUse& inUse = nullptr);
  bool Contains(const IP& ip) const;
  void Release(const IP& ip);
  const std::shared_ptr<Pool>& V4() const { return v4_; }
  const std::shared_ptr<PoolV6>& V6() const { return v6_; }
  bool PreferV6() const { return preferV6_; }

 private:
  std::shared_ptr<Pool> v4_;
  std::shared_ptr<PoolV6> v6_;
  bool preferV6_ = false;
};

}  // namespace fakedns
