#pragma once
// What the SOCKS5 side needs of the fake-address service: turning fake addresses back into
// names (CONNECT) and answering DNS locally (UDP relay).
#include <optional>
#include <string>

#include "internal/fakedns/ip.h"

namespace fakedns {

class FakeDNSProvider {
 public:
  virtual ~FakeDNSProvider() = default;
  virtual std::optional<IP> Allocate(const std::string& domain) = 0;
  virtual std::optional<IP> AllocateV6(const std::string& domain) = 0;
  virtual std::optional<std::string> GetDomain(const IP& ip) = 0;
  virtual bool IsFakeIP(const IP& ip) = 0;
  virtual bool SupportsIPv6() = 0;
};

}  // namespace fakedns
