#pragma once
// Back-end address discovery: the published endpoint list is read from a DNS TXT record through
// a DNS-over-HTTPS JSON resolver, every (address, IP) pair is probed at once with GET /health over
// a pinned connection, and the fastest healthy pair becomes the current endpoint.
#include <chrono>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include <nlohmann/json.hpp>

#include "common/result.h"
#include "encrypted_http/encrypted_http_client.h"
#include "records/reader.h"

namespace encrypted_http {

struct DoHAnswer {
  std::string data;
};
struct DoHResponse {
  std::optional<std::vector<DoHAnswer>> Answer;  // NOLINT: the resolver's key
};
struct DomainItem {
  std::string i;  // IPv4 addresses separated by ","
  std::string a;  // base address: scheme, host, optional port
};
struct HealthCheckResponse {
  std::string message;
  std::optional<std::string> status;
};

struct SpeedTestResult {
  std::string address;
  std::string ip;
  int64_t duration_ms = 0;
  bool success = false;
  std::optional<std::string> error;
};
struct FastestResult {
  std::string address;
  std::string ip;
};
struct DomainSpeedTestResponse {
  std::vector<SpeedTestResult> results;
  std::optional<FastestResult> fastest;
};
nlohmann::json to_json(const SpeedTestResult& r);
nlohmann::json to_json(const DomainSpeedTestResponse& r);

inline constexpr std::chrono::milliseconds kResolverTimeout{10000};
inline constexpr std::chrono::milliseconds kProbeTimeout{3000};

// The endpoint list of the domain's TXT record, from the deployment's resolver.
common::Result<std::vector<DomainItem>> fetch_domain_items(std::string_view domain);

// One probe; never fails as a call.
SpeedTestResult test_endpoint(const std::string& address, const std::string& ip,
                              std::chrono::milliseconds timeout);

struct FastestSearch {
  std::vector<SpeedTestResult> results;  // start order
  std::optional<FastestResult> fastest;
};
// Probes every IP of every entry at once and waits for them in start order.
FastestSearch find_fastest(const std::vector<DomainItem>& items, std::chrono::milliseconds timeout);

// The healthy result with the smallest duration; the earlier one of equal durations.
std::optional<FastestResult> choose_fastest(const std::vector<SpeedTestResult>& results);

// Lookup, probes and, with a fastest pair, GlobalEncryptedClient::initialize, with the report
// lines of these steps; the lookup's error texts are returned unchanged.
common::Result<DomainSpeedTestResponse> fetch_domain_items_and_speedtest(GlobalEncryptedClient& client,
                                                                        std::string_view domain);

}  // namespace encrypted_http

template <>
struct records::Schema<encrypted_http::DoHAnswer> {
  static constexpr std::string_view kName = "DoHAnswer";
  static constexpr auto kFields = std::make_tuple(required("data", &encrypted_http::DoHAnswer::data));
};
template <>
struct records::Schema<encrypted_http::DoHResponse> {
  static constexpr std::string_view kName = "DoHResponse";
  static constexpr auto kFields = std::make_tuple(optional("Answer", &encrypted_http::DoHResponse::Answer));
};
template <>
struct records::Schema<encrypted_http::DomainItem> {
  static constexpr std::string_view kName = "DomainItem";
  static constexpr auto kFields = std::make_tuple(required("i", &encrypted_http::DomainItem::i),
                                                  required("a", &encrypted_http::DomainItem::a));
};
template <>
struct records::Schema<encrypted_http::HealthCheckResponse> {
  static constexpr std::string_view kName = "HealthCheckResponse";
  static constexpr auto kFields =
      std::make_tuple(required("message", &encrypted_http::HealthCheckResponse::message),
                      optional("status", &encrypted_http::HealthCheckResponse::status));
};
