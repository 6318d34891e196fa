#pragma once
// Nodes, remote configuration and the version check (on the shared JSON-RPC client under its
// lock), the application's own description and opening an address in the user's application.
#include <cstdint>
#include <optional>
#include <string>

#include "lib/dispatcher.h"
#include "records/reader.h"

namespace lib {

struct CheckVersionParams {
  std::string platform;
  std::string current_version;
  std::optional<int64_t> user_id;
};

Outcome GetNodeInformation(platform::Shell& shell, std::optional<std::string> area,
                           std::optional<std::string> jwt_token);
Outcome GetAllNodesInformation(platform::Shell& shell, std::optional<std::string> area,
                               std::optional<std::string> jwt_token);
Outcome GetAppConfig(platform::Shell& shell, std::optional<std::string> category);
Outcome CheckVersion(platform::Shell& shell, CheckVersionParams params);
Outcome GetAppInfo(platform::Shell& shell);
Outcome OpenUrl(platform::Shell& shell, std::string url);

}  // namespace lib

template <>
struct records::Schema<lib::CheckVersionParams> {
  using R = lib::CheckVersionParams;
  static constexpr std::string_view kName = "CheckVersionParams";
  static constexpr auto kFields = std::make_tuple(required("platform", &R::platform),
                                                  required("current_version", &R::current_version),
                                                  optional("user_id", &R::user_id));
};
