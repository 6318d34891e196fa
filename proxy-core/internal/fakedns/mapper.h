#pragma once
// Name <-> fake address tables with a least-recently-used bound.
#include <cstddef>
#include <list>
#include <memory>
#include <optional>
#include <shared_mutex>
#include <string>
#include <string_view>
#include <unordered_map>

#include "internal/fakedns/ip.h"
#include "internal/fakedns/pool.h"
#include "internal/fakedns/statistics.h"

namespace fakedns {

inline constexpr int kDefaultCacheSize = 10000;

class DomainMapper {
 public:
  virtual ~DomainMapper() = default;
  virtual std::optional<IP> Store(const std::string& domain) = 0;
  virtual std::optional<IP> StoreV6(const std::string& domain) = 0;
  virtual std::optional<IP> GetIP(const std::string& domain) = 0;
  virtual std::optional<IP> GetIPv6(const std::string& domain) = 0;
  virtual std::optional<std::string> GetDomain(const IP& ip) = 0;
  virtual std::size_t Size() const = 0;
};

// IPv4 mappings only. The capacity is at most the pool's size, so that after an eviction the
// pool always has an address that no name holds; allocation skips held addresses, so a name's
// address is never handed to another name while the first mapping lives.
class Mapper : public DomainMapper {
 public:
  Mapper(std::shared_ptr<Pool> pool, int maxSize, std::shared_ptr<Statistics> stats);

  std::optional<IP> Store(const std::string& domain) override;
  std::optional<IP> StoreV6(const std::string&) override { return std::nullopt; }
  std::optional<IP> GetIP(const std::string& domain) override;
  std::optional<IP> GetIPv6(const std::string&) override { return std::nullopt; }
  std::optional<std::string> GetDomain(const IP& ip) override;
  std::size_t Size() const override;
  std::size_t MaxSize() const { return maxSize_; }

 private:
  struct Entry {
    std::string domain;
    IP ip;
  };
  void updateLRU(std::list<Entry>::iterator it);
  void evictOldest();

  mutable std::shared_mutex mu_;
  std::unordered_map<std::string, IP> domainToIP_;
  std::unordered_map<std::string, std::string> ipToDomain_;
  std::list<Entry> lru_;
  std::unordered_map<std::string, std::list<Entry>::iterator> lruMap_;
  std::size_t maxSize_;
  std::shared_ptr<Pool> pool_;
  std::shared_ptr<Statistics> stats_;
};

// Both families; a name's IPv4 and IPv6 mappings are separate entries of one LRU order.
class MapperV6 : public DomainMapper {
 public:
  MapperV6(std::shared_ptr<UnifiedPool> pool, int maxSize, std::shared_ptr<Statistics> stats);

  std::optional<IP> Store(const std::string& domain) override;
  std::optional<IP> StoreV6(const std::string& domain) override;
  std::optional<IP> GetIP(const std::string& domain) override;
  std::optional<IP> GetIPv6(const std::string& domain) override;
  std::optional<std::string> GetDomain(const IP& ip) override;
  std::size_t Size() const override;
  std::size_t MaxSize() const { return maxSize_; }

 private:
  struct Entry {
    std::string domain;
    IP ip;
    bool isIPv6;
  };
  using Table = std::unordered_map<std::string, IP>;
  using Reverse = std::unordered_map<std::string, std::string>;
  std::optional<IP> store(const std::string& domain, bool v6);
  std::optional<IP> get(const std::string& domain, bool v6);
  void updateLRU(const std::string& key);
  void evictOldest();

  mutable std::shared_mutex mu_;
  Table domainToIPv4_;
  Reverse ipv4ToDomain_;
  Table domainToIPv6_;
  Reverse ipv6ToDomain_;
  std::list<Entry> lru_;
  std::unordered_map<std::string, std::list<Entry>::iterator> lruMap_;
  std::size_t maxSize_;
  std::shared_ptr<UnifiedPool> pool_;
  std::shared_ptr<Statistics> stats_;
};

}  // namespace fakedns
