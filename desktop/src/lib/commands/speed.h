#pragma once
// The speed-test commands: one target, a batch, the fastest result the proxy core holds.
#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "lib/dispatcher.h"
#include "records/reader.h"
#include "vpn_manager/speed_test_server.h"

namespace lib {

struct SpeedTestParams {
  std::optional<std::string> id;
  std::string server_addr;
  std::optional<std::string> token;
  std::optional<bool> encrypt;
  std::optional<std::string> protocol;
  std::optional<uint64_t> timeout;
  std::optional<std::string> ws_ip;
  std::optional<bool> ws_tls;
  std::optional<std::string> test_url;
};

struct SpeedBatchParams {
  std::vector<SpeedTestParams> servers;
  std::optional<uint64_t> timeout;
};

// The target as sent: encrypt true, protocol "tcp" and the default test URL when absent; the
// target's own time-out is not carried.
vpn_manager::SpeedTestServer to_server(const SpeedTestParams& params);

Outcome SpeedTest(platform::Shell& shell, SpeedTestParams params);
Outcome SpeedTestBatch(platform::Shell& shell, SpeedBatchParams params);
Outcome SpeedFastest(platform::Shell& shell);

}  // namespace lib

template <>
struct records::Schema<lib::SpeedTestParams> {
  static constexpr std::string_view kName = "SpeedTestParams";
  // Read in text order, refusing a key given twice (nested server records too).
  static constexpr records::Duplicates kDuplicates = records::Duplicates::kKept;
  static constexpr auto kFields = std::make_tuple(
      records::optional("id", &lib::SpeedTestParams::id),
      records::required("server_addr", &lib::SpeedTestParams::server_addr),
      records::optional("token", &lib::SpeedTestParams::token),
      records::optional("encrypt", &lib::SpeedTestParams::encrypt),
      records::optional("protocol", &lib::SpeedTestParams::protocol),
      records::optional("timeout", &lib::SpeedTestParams::timeout),
      records::optional("ws_ip", &lib::SpeedTestParams::ws_ip),
      records::optional("ws_tls", &lib::SpeedTestParams::ws_tls),
      records::optional("test_url", &lib::SpeedTestParams::test_url));
};

template <>
struct records::Schema<lib::SpeedBatchParams> {
  static constexpr std::string_view kName = "SpeedBatchParams";
  // Read in text order, refusing a key given twice (nested server records too).
  static constexpr records::Duplicates kDuplicates = records::Duplicates::kKept;
  static constexpr auto kFields = std::make_tuple(
      records::required("servers", &lib::SpeedBatchParams::servers),
      records::optional("timeout", &lib::SpeedBatchParams::timeout));
};
