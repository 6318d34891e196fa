#pragma once
// The error text of every VPN operation: a compact JSON object {"code":...,"message":...}, with
// the members in that order, non-ASCII text as it is and the standard JSON escapes.
#include <string>
#include <string_view>

namespace vpn_manager {

std::string error_payload(std::string_view code, std::string_view message);

namespace codes {
inline constexpr std::string_view kApiPortInUse = "API_PORT_IN_USE";
inline constexpr std::string_view kTavroNotFound = "TAVRO_NOT_FOUND";
inline constexpr std::string_view kApiStartFailed = "API_START_FAILED";
inline constexpr std::string_view kApiTimeout = "API_TIMEOUT";
inline constexpr std::string_view kApiHealthCheckFailed = "API_HEALTH_CHECK_FAILED";
inline constexpr std::string_view kVpnStatusFailed = "VPN_STATUS_FAILED";
inline constexpr std::string_view kVpnStopFailed = "VPN_STOP_FAILED";
inline constexpr std::string_view kVpnStartFailed = "VPN_START_FAILED";
inline constexpr std::string_view kAlreadyConnected = "ALREADY_CONNECTED";
inline constexpr std::string_view kSpeedFastestFailed = "SPEED_FASTEST_FAILED";
inline constexpr std::string_view kSpeedTestFailed = "SPEED_TEST_FAILED";
inline constexpr std::string_view kSpeedBatchFailed = "SPEED_BATCH_FAILED";
}  // namespace codes

}  // namespace vpn_manager
