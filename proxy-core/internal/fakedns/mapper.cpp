/*
 * Keeps names and fake addresses paired in both directions and drops the least recently used pair
 * when full. Each mapper holds a forward table, a reverse table keyed by address text, a list in
 * order of use and an index into that list; all must change together under the mutex. Storing a
 * known name returns its address, otherwise room is made first and the pool is asked for an
 * address that no name holds. Lookups also move the entry to the front, so they take the exclusive
 * lock, and only Size shares it.
 */
#include "internal/fakedns/mapper.h"

#include <mutex>

namespace fakedns {

namespace {

// A size below 1 selects the default, then the pool's size caps the result: 0 with 65534 addresses
// gives 10000, 100 with six gives 6. Without a pool size there is no cap.
std::size_t capacity(int maxSize, std::optional<std::uint32_t> poolSize) {
  std::size_t n = maxSize < 1 ? kDefaultCacheSize : static_cast<std::size_t>(maxSize);
  if (poolSize && *poolSize < n) n = *poolSize;
  return n;
}

void countEviction(const std::shared_ptr<Statistics>& stats) {
  if (!stats) return;
  stats->MappingEvicted.fetch_add(1);
  stats->IPRecycled.fetch_add(1);
}

}  // namespace

// maxSize_ is declared before pool_ and so is initialised first, while the parameter still owns
// the pool. Swapping the two members would call Size() on a moved-from pointer.
Mapper::Mapper(std::shared_ptr<Pool> pool, int maxSize, std::shared_ptr<Statistics> stats)
    : maxSize_(capacity(maxSize, pool->Size())), pool_(std::move(pool)), stats_(std::move(stats)) {}

void Mapper::updateLRU(std::list<Entry>::iterator it) {
  // splice relinks the node without copying it, so the iterators stored in lruMap_ stay valid.
  if (it != lru_.begin()) lru_.splice(lru_.begin(), lru_, it);
}

void Mapper::evictOldest() {
  if (lru_.empty()) return;
  // A reference into the list, so pop_back has to wait until the last use of e.
  Entry& e = lru_.back();
  domainToIP_.erase(e.domain);
  ipToDomain_.erase(IPString(e.ip));
  lruMap_.erase(e.domain);
  if (pool_->Contains(e.ip)) pool_->Release();
  lru_.pop_back();
  countEviction(stats_);
}

std::optional<IP> Mapper::Store(const std::string& domain) {
  std::unique_lock lock(mu_);
  if (auto it = domainToIP_.find(domain); it != domainToIP_.end()) {
    updateLRU(lruMap_[domain]);
    return it->second;
  }
  // Evicting before drawing matters when every address is held: the victim's address must be out
  // of ipToDomain_ for the pool to find one. If the draw still fails, the eviction is not undone.
  if (lru_.size() >= maxSize_) evictOldest();
  // The callback runs with mu_ already held, so it reads the table directly; calling GetDomain
  // here would lock the mutex twice.
  auto ip = pool_->Next([this](const IP& c) { return ipToDomain_.count(IPString(c)) > 0; });
  if (!ip) return std::nullopt;
  domainToIP_[domain] = *ip;
  ipToDomain_[IPString(*ip)] = domain;
  lru_.push_front(Entry{domain, *ip});
  lruMap_[domain] = lru_.begin();
  return ip;
}

std::optional<IP> Mapper::GetIP(const std::string& domain) {
  std::unique_lock lock(mu_);
  auto it = domainToIP_.find(domain);
  if (it == domainToIP_.end()) return std::nullopt;
  updateLRU(lruMap_[domain]);
  return it->second;
}

std::optional<std::string> Mapper::GetDomain(const IP& ip) {
  std::unique_lock lock(mu_);
  auto it = ipToDomain_.find(IPString(ip));
  if (it == ipToDomain_.end()) return std::nullopt;
  if (auto l = lruMap_.find(it->second); l != lruMap_.end()) updateLRU(l->second);
  return it->second;
}

std::size_t Mapper::Size() const {
  std::shared_lock lock(mu_);
  return domainToIP_.size();
}

MapperV6::MapperV6(std::shared_ptr<UnifiedPool> pool, int maxSize,
                   std::shared_ptr<Statistics> stats)
    : maxSize_(capacity(maxSize, pool->V4() ? std::optional(pool->V4()->Size()) : std::nullopt)),
      pool_(std::move(pool)),
      stats_(std::move(stats)) {}

// The key is the name plus ":v4" or ":v6", since one name can have an entry in each family.
void MapperV6::updateLRU(const std::string& key) {
  auto it = lruMap_.find(key);
  if (it != lruMap_.end() && it->second != lru_.begin()) {
    lru_.splice(lru_.begin(), lru_, it->second);
  }
}

// The entry's family flag selects the tables and the key suffix, so the same name's mapping in the
// other family survives.
void MapperV6::evictOldest() {
  if (lru_.empty()) return;
  Entry& e = lru_.back();
  (e.isIPv6 ? domainToIPv6_ : domainToIPv4_).erase(e.domain);
  (e.isIPv6 ? ipv6ToDomain_ : ipv4ToDomain_).erase(IPString(e.ip));
  lruMap_.erase(e.domain + (e.isIPv6 ? ":v6" : ":v4"));
  pool_->Release(e.ip);
  lru_.pop_back();
  countEviction(stats_);
}

std::optional<IP> MapperV6::store(const std::string& domain, bool v6) {
  std::unique_lock lock(mu_);
  Table& forward = v6 ? domainToIPv6_ : domainToIPv4_;
  Reverse& reverse = v6 ? ipv6ToDomain_ : ipv4ToDomain_;
  const std::string key = domain + (v6 ? ":v6" : ":v4");
  if (auto it = forward.find(domain); it != forward.end()) {
    updateLRU(key);
    return it->second;
  }
  // The limit covers both families together, so storing an IPv6 mapping may push out an IPv4 one.
  if (lru_.size() >= maxSize_) evictOldest();
  auto held = [&reverse](const IP& c) { return reverse.count(IPString(c)) > 0; };
  auto ip = v6 ? pool_->NextV6(held) : pool_->NextV4(held);
  if (!ip) return std::nullopt;
  forward[domain] = *ip;
  reverse[IPString(*ip)] = domain;
  lru_.push_front(Entry{domain, *ip, v6});
  lruMap_[key] = lru_.begin();
  return ip;
}

std::optional<IP> MapperV6::get(const std::string& domain, bool v6) {
  std::unique_lock lock(mu_);
  Table& forward = v6 ? domainToIPv6_ : domainToIPv4_;
  auto it = forward.find(domain);
  if (it == forward.end()) return std::nullopt;
  updateLRU(domain + (v6 ? ":v6" : ":v4"));
  return it->second;
}

std::optional<IP> MapperV6::Store(const std::string& domain) { return store(domain, false); }
std::optional<IP> MapperV6::StoreV6(const std::string& domain) { return store(domain, true); }
std::optional<IP> MapperV6::GetIP(const std::string& domain) { return get(domain, false); }
std::optional<IP> MapperV6::GetIPv6(const std::string& domain) { return get(domain, true); }

std::optional<std::string> MapperV6::GetDomain(const IP& ip) {
  std::unique_lock lock(mu_);
  // A mapped 16-byte address counts as IPv4 here, and IPString turns it into the dotted text under
  // which the entry was stored.
  const bool v4 = To4(ip).has_value();
  Reverse& reverse = v4 ? ipv4ToDomain_ : ipv6ToDomain_;
  auto it = reverse.find(IPString(ip));
  if (it == reverse.end()) return std::nullopt;
  updateLRU(it->second + (v4 ? ":v4" : ":v6"));
  return it->second;
}

std::size_t MapperV6::Size() const {
  std::shared_lock lock(mu_);
  // Counts mappings, so a name with both an IPv4 and an IPv6 address counts twice.
  return domainToIPv4_.size() + domainToIPv6_.size();
}

}  // namespace fakedns
