/*
 * Hands out fake addresses for domain names and answers DNS queries with them, keeping the mapping
 * so that an address can be turned back into its name. Start builds the pool and mapper and opens
 * the server, whose threads call HandleDNSRequest; that goes through Allocate, AllocateV6 or
 * GetDomain to the mapper. mu_ guards the pools, mapper and server pointer, while running_ is an
 * atomic flag that turns lookups away when the service is stopped. Callers copy the mapper pointer
 * under a shared lock and use it unlocked. A separate thread logs statistics until Stop wakes it.
 */
#include "internal/fakedns/fake_dns.h"

#include <algorithm>
#include <chrono>
#include <climits>
#include <cstdint>
#include <system_error>

#include "internal/fakedns/dns_message.h"
#include "internal/fakedns/dns_server.h"
#include "pkg/threads/threads.h"

namespace fakedns {

namespace {

constexpr auto kStatsInterval = std::chrono::seconds(30);

// Saturates instead of wrapping: a cache size of 5000000000 becomes 2147483647, not some unrelated
// number.
int clampInt(std::int64_t v) {
  return static_cast<int>(std::clamp<std::int64_t>(v, INT32_MIN, INT32_MAX));
}

// Mapper keys carry no final dot, so "example.com." from a query and "example.com" from a direct
// caller share one entry. Only one dot is removed.
std::string dropDot(std::string name) {
  if (!name.empty() && name.back() == '.') name.pop_back();
  return name;
}

}  // namespace

FakeDNS::FakeDNS(config::FakeDNSConfig options, std::shared_ptr<logger::Logger> log,
                 std::shared_ptr<Statistics> stats, RandomSource random)
    : options_(std::move(options)),
      log_(std::move(log)),
      stats_(stats ? std::move(stats) : std::make_shared<Statistics>()),
      random_(std::move(random)) {}

FakeDNS::~FakeDNS() { Stop(); }

// The first check avoids waiting for the lock; the second, made under it, settles the matter when
// two callers start at once. Everything is built in local variables first, so a pool or listen
// failure leaves the members as they were.
errs::Error FakeDNS::Start(const std::string& listenAddr) {
  if (running_.load()) return errs::New("FakeDNS already running");
  std::unique_lock lock(mu_);
  if (running_.load()) return errs::New("FakeDNS already running");
  std::string error;
  std::shared_ptr<UnifiedPool> unified;
  std::shared_ptr<Pool> pool;
  if (!options_.ipv6_pool.empty()) {
    unified = UnifiedPool::New(options_.ip_pool, options_.ipv6_pool, options_.prefer_ipv6, &error,
                               random_);
    if (!unified) return errs::New("创建统一IP池失败: " + error);
    // pool_ refers to the IPv4 half of the unified pool, so the address counts in Stats cover IPv4
    // only, even with IPv6 on.
    pool = unified->V4();
  } else {
    pool = Pool::New(options_.ip_pool, &error);
    if (!pool) return errs::New("创建IPv4池失败: " + error);
  }
  std::shared_ptr<DomainMapper> mapper;
  if (unified) {
    mapper = std::make_shared<MapperV6>(unified, clampInt(options_.cache_size), stats_);
  } else {
    mapper = std::make_shared<Mapper>(pool, clampInt(options_.cache_size), stats_);
  }
  // The server runs handlers on its own thread; Stop (also run by the destructor) joins that
  // thread before this object goes away.
  auto server = std::make_unique<DNSServer>(
      [this](std::span<const std::uint8_t> q) { return HandleDNSRequest(q); }, log_, stats_);
  if (auto err = server->Start(listenAddr)) return errs::New("启动DNS服务器失败: " + *err);

  unifiedPool_ = std::move(unified);
  pool_ = std::move(pool);
  supportsV6_ = unifiedPool_ && unifiedPool_->V6();
  mapper_ = std::move(mapper);
  server_ = std::move(server);
  // Must be set before the statistics thread starts, because logStats leaves its loop as soon as
  // it sees false. The server is already receiving by now; an A query handled before this point
  // finds the flag false and gets SERVFAIL.
  running_ = true;
  try {
    ticker_ = threads::Start([this] { logStats(); });
  } catch (const std::system_error& e) {
    // Leave nothing running: the server's thread may be in a handler that takes mu_ shared,
    // so it is stopped unlocked.
    running_ = false;
    server = std::move(server_);
    mapper_.reset();
    pool_.reset();
    unifiedPool_.reset();
    lock.unlock();
    server->Stop();
    return errs::New("启动DNS统计线程失败: " + std::string(e.what()));
  }
  log_->Info("FakeDNS服务启动: %s", listenAddr);
  return {};
}

// May be called repeatedly: the exchange lets one caller through to do the shutdown, and others
// return at once without waiting for it. The pools and mapper stay in place, so Stats still shows
// their last figures until the next Start replaces them.
void FakeDNS::Stop() {
  if (!running_.load()) return;
  std::unique_ptr<DNSServer> server;
  {
    std::unique_lock lock(mu_);
    if (!running_.exchange(false)) return;
    server = std::move(server_);
  }
  // The server's thread may be inside a handler that takes mu_ shared; stop it unlocked.
  if (server) {
    if (auto err = server->Stop()) log_->Error("停止DNS服务器失败: %v", *err);
  }
  {
    // Taking and releasing the lock looks idle but prevents a lost wakeup. logStats holds tickMu_
    // from testing running_ until it sleeps, so after this it has either seen the flag or is
    // waiting for the notify. Without it, the join below could last a whole interval of 30
    // seconds.
    std::lock_guard l(tickMu_);
  }
  tickCv_.notify_all();
  if (ticker_.joinable()) ticker_.join();
  log_->Info("FakeDNS服务已停止");
}

// The returned copy keeps the mapper alive for the caller even if the member is reset or replaced
// meanwhile.
std::shared_ptr<DomainMapper> FakeDNS::mapperRef() {
  std::shared_lock lock(mu_);
  return mapper_;
}

// Looks the name up first and stores it only on a miss, so a known name keeps its address while
// the mapping lasts. The lookup and the store are separate calls; two server threads can both miss
// on one new name and both reach Store.
std::optional<IP> FakeDNS::Allocate(const std::string& domain) {
  if (!running_.load()) return std::nullopt;
  std::string name = dropDot(domain);
  auto mapper = mapperRef();
  if (!mapper) return std::nullopt;
  if (auto ip = mapper->GetIP(name)) {
    stats_->MappingHits.fetch_add(1);
    return ip;
  }
  stats_->MappingMisses.fetch_add(1);
  auto ip = mapper->Store(name);
  if (ip) {
    log_->Debug("FakeDNS: 分配 %s -> %s", name, IPString(*ip));
  } else {
    log_->Warn("无法为域名 %s 分配IP", name);
  }
  return ip;
}

std::optional<IP> FakeDNS::AllocateV6(const std::string& domain) {
  if (!running_.load() || !SupportsIPv6()) return std::nullopt;
  std::string name = dropDot(domain);
  auto mapper = mapperRef();
  if (!mapper) return std::nullopt;
  if (auto ip = mapper->GetIPv6(name)) {
    stats_->MappingHits.fetch_add(1);
    return ip;
  }
  stats_->MappingMisses.fetch_add(1);
  auto ip = mapper->StoreV6(name);
  if (ip) {
    log_->Debug("FakeDNS(IPv6): 分配 %s -> %s", name, IPString(*ip));
  } else {
    log_->Warn("无法为域名 %s 分配IPv6地址", name);
  }
  return ip;
}

std::optional<std::string> FakeDNS::GetDomain(const IP& ip) {
  if (!running_.load()) return std::nullopt;
  std::shared_ptr<DomainMapper> mapper;
  bool inside = false;
  {
    // The mapper and the range check are taken under one lock so that both belong to the same
    // Start. Addresses outside the pool return before the counters and do not affect the hit rate.
    std::shared_lock lock(mu_);
    mapper = mapper_;
    inside = unifiedPool_ ? unifiedPool_->Contains(ip) : (pool_ && pool_->Contains(ip));
  }
  if (!mapper || !inside) return std::nullopt;
  auto name = mapper->GetDomain(ip);
  (name ? stats_->MappingHits : stats_->MappingMisses).fetch_add(1);
  return name;
}

bool FakeDNS::IsFakeIP(const IP& ip) {
  if (!running_.load()) return false;
  std::shared_lock lock(mu_);
  if (unifiedPool_) return unifiedPool_->Contains(ip);
  return pool_ && pool_->Contains(ip);
}

bool FakeDNS::SupportsIPv6() {
  std::shared_lock lock(mu_);
  return supportsV6_;
}

std::uint16_t FakeDNS::LocalPort() const {
  std::shared_lock lock(mu_);
  return server_ ? server_->LocalPort() : 0;
}

nlohmann::json FakeDNS::Stats() {
  nlohmann::json m = nlohmann::json::object();
  const std::uint64_t hits = stats_->MappingHits.load();
  const std::uint64_t misses = stats_->MappingMisses.load();
  m["dns_queries"] = stats_->DNSQueries.load();
  m["dns_responses"] = stats_->DNSResponses.load();
  m["dns_errors"] = stats_->DNSErrors.load();
  m["mapping_hits"] = hits;
  m["mapping_misses"] = misses;
  m["mapping_evicted"] = stats_->MappingEvicted.load();
  m["ip_recycled"] = stats_->IPRecycled.load();
  std::shared_ptr<DomainMapper> mapper;
  std::shared_ptr<Pool> pool;
  {
    std::shared_lock lock(mu_);
    mapper = mapper_;
    pool = pool_;
  }
  if (mapper) m["mapping_total"] = static_cast<std::int64_t>(mapper->Size());
  if (pool) {
    const std::int64_t allocated = pool->Allocated();
    m["ip_allocated"] = allocated;
    // Held at zero so that the figure can never be reported as negative.
    m["ip_available"] = std::max<std::int64_t>(0, std::int64_t(pool->Size()) - allocated);
  }
  // A percentage over lookups in both directions: 3 hits and 1 miss give 75.0. Before the first
  // lookup the key is left out, which avoids dividing by zero; StatsLine then falls back to 0.
  if (hits + misses > 0) m["hit_rate"] = double(hits) / double(hits + misses) * 100.0;
  return m;
}

std::string FakeDNS::StatsLine() {
  auto s = Stats();
  const std::int64_t total = s.value("mapping_total", std::int64_t(0));
  const double hitRate = s.value("hit_rate", 0.0);
  const double allocated = double(s.value("ip_allocated", std::int64_t(0)));
  const double available = double(s.value("ip_available", std::int64_t(0)));
  // With 50 addresses allocated and 150 available the usage is 25.0; without a pool both are 0 and
  // so is the result.
  const double usage = allocated + available > 0 ? allocated / (allocated + available) * 100 : 0;
  return strfmt::Sprintf("FakeDNS统计: 映射=%d, 命中率=%.1f%%, 池使用=%.1f%%", total, hitRate,
                         usage);
}

void FakeDNS::logStats() {
  std::unique_lock lock(tickMu_);
  while (running_.load()) {
    // True means the service is stopping, false that the interval passed and a line is due.
    // tickMu_ stays held while StatsLine takes mu_ shared, so code holding mu_ must not wait for
    // tickMu_; Stop releases mu_ first.
    if (tickCv_.wait_for(lock, kStatsInterval, [this] { return !running_.load(); })) break;
    log_->Debug("%s", StatsLine());
  }
}

// Reverse names list the octets backwards: "4.3.2.1.in-addr.arpa." gives 1.2.3.4. Exactly four
// labels must precede the suffix, and ParseIP judges whether they form an address. IPv6 reverse
// names have another suffix and give nullopt.
std::optional<IP> ExtractIPFromPTR(std::string name) {
  name = dropDot(std::move(name));
  static const std::string kSuffix = ".in-addr.arpa";
  if (name.size() <= 12 || name.size() < kSuffix.size() ||
      name.compare(name.size() - kSuffix.size(), kSuffix.size(), kSuffix) != 0) {
    return std::nullopt;
  }
  std::string rest = name.substr(0, name.size() - kSuffix.size());
  std::vector<std::string> labels;
  std::size_t start = 0;
  for (;;) {
    auto dot = rest.find('.', start);
    labels.push_back(rest.substr(start, dot - start));
    if (dot == std::string::npos) break;
    start = dot + 1;
  }
  if (labels.size() != 4) return std::nullopt;
  std::string text = labels[3] + "." + labels[2] + "." + labels[1] + "." + labels[0];
  return ParseIP(text);
}

// Runs on the server's threads, possibly on two at once. nullopt means that nothing is sent back.
// Answers for all questions are collected in one reply, and a response code set by one question
// stays even if a later one succeeds.
std::optional<std::vector<std::uint8_t>> FakeDNS::HandleDNSRequest(
    std::span<const std::uint8_t> wire) {
  auto query = dns::Parse(wire);
  // Responses are never answered: answering them would let two servers bounce messages forever.
  if (!query || query->header.qr) return std::nullopt;
  stats_->DNSQueries.fetch_add(1);
  dns::Message reply = dns::MakeReply(*query);
  // A negative TTL setting becomes 0 and one above 32 bits becomes the maximum; a plain cast would
  // wrap -1 to about 136 years.
  const auto ttl = static_cast<std::uint32_t>(std::clamp<std::int64_t>(options_.ttl, 0, UINT32_MAX));
  for (const auto& q : query->questions) {
    log_->Debug("DNS查询: %s (%s)", q.name, dns::TypeName(q.type));
    switch (q.type) {
      case dns::kTypeA: {
        auto ip = Allocate(q.name);
        if (ip) {
          reply.answers.push_back(dns::MakeA(q.name, ttl, *ip));
          log_->Debug("DNS响应: %s -> %s", q.name, IPString(*ip));
        } else {
          log_->Warn("无法为域名 %s 分配IP", dropDot(q.name));
          reply.header.rcode = dns::kRcodeServFail;
        }
        break;
      }
      case dns::kTypeAAAA: {
        // With IPv6 off the reply keeps code 0 and no answer, meaning that the name exists but has
        // no such address. NXDOMAIN would deny the name altogether and could make a client give up
        // on its A record.
        if (!SupportsIPv6()) {
          log_->Debug("IPv6未启用: %s", q.name);
          break;
        }
        auto ip = AllocateV6(q.name);
        if (ip) {
          reply.answers.push_back(dns::MakeAAAA(q.name, ttl, *ip));
          log_->Debug("DNS响应(IPv6): %s -> %s", q.name, IPString(*ip));
        } else {
          log_->Warn("无法为域名 %s 分配IPv6地址", dropDot(q.name));
          reply.header.rcode = dns::kRcodeServFail;
        }
        break;
      }
      case dns::kTypePTR: {
        auto ip = ExtractIPFromPTR(q.name);
        std::optional<std::string> name = ip ? GetDomain(*ip) : std::nullopt;
        // The mapper's names have no final dot, so it is put back for the record. An unparsable
        // name, an address outside the pool and an unmapped address all end in NXDOMAIN.
        std::optional<dns::Record> rec =
            name ? dns::MakePTR(q.name, ttl, *name + ".") : std::nullopt;
        if (rec) {
          reply.answers.push_back(std::move(*rec));
          log_->Debug("PTR响应: %s -> %s", q.name, *name);
        } else {
          reply.header.rcode = dns::kRcodeNXDomain;
        }
        break;
      }
      default:
        reply.header.rcode = dns::kRcodeNXDomain;
    }
  }
  auto out = dns::Encode(reply);
  if (!out) stats_->DNSErrors.fetch_add(1);
  return out;
}

}  // namespace fakedns
