#pragma once
// The fake-address service: hands out addresses from reserved pools for names, remembers the
// pairs, answers A/AAAA/PTR over UDP and logs its counters every 30 seconds.
#include <atomic>
#include <condition_variable>
#include <cstdint>
#include <memory>
#include <mutex>
#include <optional>
#include <shared_mutex>
#include <span>
#include <string>
#include <thread>
#include <vector>

#include <nlohmann/json.hpp>

#include "internal/config/config.h"
#include "internal/fakedns/mapper.h"
#include "internal/fakedns/pool.h"
#include "internal/fakedns/provider.h"
#include "internal/fakedns/statistics.h"
#include "pkg/errs/errs.h"
#include "pkg/logger/logger.h"

namespace fakedns {

class DNSServer;

class FakeDNS : public FakeDNSProvider {
 public:
  // Uses the settings as given: ParseFakeDNSConfig has already filled in the defaults.
  FakeDNS(config::FakeDNSConfig options, std::shared_ptr<logger::Logger> log,
          std::shared_ptr<Statistics> stats = std::make_shared<Statistics>(),
          RandomSource random = SecureRandom());
  ~FakeDNS() override;

  // listenAddr is "host:port" (IPv6 hosts in brackets).
  errs::Error Start(const std::string& listenAddr);
  void Stop();

  std::optional<IP> Allocate(const std::string& domain) override;
  std::optional<IP> AllocateV6(const std::string& domain) override;
  std::optional<std::string> GetDomain(const IP& ip) override;
  bool IsFakeIP(const IP& ip) override;
  bool SupportsIPv6() override;
  bool Running() const { return running_.load(); }

  nlohmann::json Stats();
  // The statistics line as logged every 30 seconds (an absent hit rate shows as 0.0).
  std::string StatsLine();

  // Answers one DNS message; nullopt when nothing is to be sent (malformed, or a response).
  std::optional<std::vector<std::uint8_t>> HandleDNSRequest(std::span<const std::uint8_t> query);
  // The port the DNS server is bound to (useful after binding port 0); 0 when not running.
  std::uint16_t LocalPort() const;

  const std::shared_ptr<Statistics>& Statistics_() const { return stats_; }
  const std::shared_ptr<logger::Logger>& Logger() const { return log_; }

 private:
  std::shared_ptr<DomainMapper> mapperRef();
  void logStats();

  const config::FakeDNSConfig options_;
  const std::shared_ptr<logger::Logger> log_;
  const std::shared_ptr<Statistics> stats_;
  const RandomSource random_;

  mutable std::shared_mutex mu_;
  std::unique_ptr<DNSServer> server_;
  std::shared_ptr<DomainMapper> mapper_;
  std::shared_ptr<Pool> pool_;
  std::shared_ptr<UnifiedPool> unifiedPool_;
  bool supportsV6_ = false;
  std::atomic<bool> running_{false};

  std::mutex tickMu_;
  std::condition_variable tickCv_;
  std::thread ticker_;
};

// Address of a PTR name under in-addr.arpa (IPv4 only), with or without the final dot.
std::optional<IP> ExtractIPFromPTR(std::string name);

}  // namespace fakedns
