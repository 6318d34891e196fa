#pragma once
// The UDP transport of the fake-address DNS server: one socket, read and written in batches by
// two I/O threads of its own.
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <vector>

#include "internal/fakedns/statistics.h"
#include "pkg/logger/logger.h"

namespace fakedns {

class DNSServer {
 public:
  using Handler =
      std::function<std::optional<std::vector<std::uint8_t>>(std::span<const std::uint8_t>)>;

  DNSServer(Handler handler, std::shared_ptr<logger::Logger> log,
            std::shared_ptr<Statistics> stats);
  ~DNSServer();

  // Binds synchronously (no address reuse: nobody else may share the port) and serves on
  // threads of its own. Returns the error text on failure.
  std::optional<std::string> Start(const std::string& listenAddr);
  std::optional<std::string> Stop();
  std::uint16_t LocalPort() const;

 private:
  struct Impl;
  std::unique_ptr<Impl> impl_;
};

}  // namespace fakedns
