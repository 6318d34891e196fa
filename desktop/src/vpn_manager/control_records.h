#pragma once
// The control API's envelope and its status data as the application reads them. Both ignore
// unknown keys, refuse a key given twice and are also read from arrays in field order.
#include <optional>
#include <string>

#include <nlohmann/json.hpp>

#include "common/result.h"
#include "records/node.h"
#include "records/reader.h"

namespace vpn_manager {

struct TavroApiResponse {
  bool success = false;
  std::optional<std::string> message;  // absent or null: none
  std::optional<nlohmann::json> data;  // absent or null: none
};

struct TavroStatusData {
  bool running = false;
};

// The envelope of a reply body; the reader's error text on failure.
common::Result<TavroApiResponse> read_envelope(const records::Node& body);

// The envelope's `data` as the parser saw it (duplicates still there), or null when absent.
// Call only on a body that read_envelope accepted.
const records::Node* envelope_data(const records::Node& body);

}  // namespace vpn_manager

template <>
struct records::Schema<vpn_manager::TavroApiResponse> {
  static constexpr std::string_view kName = "TavroApiResponse";
  static constexpr auto kFields = std::make_tuple(
      records::required("success", &vpn_manager::TavroApiResponse::success),
      records::optional("message", &vpn_manager::TavroApiResponse::message),
      records::optional("data", &vpn_manager::TavroApiResponse::data));
};

template <>
struct records::Schema<vpn_manager::TavroStatusData> {
  static constexpr std::string_view kName = "TavroStatusData";
  static constexpr auto kFields =
      std::make_tuple(records::required("running", &vpn_manager::TavroStatusData::running));
};
