#pragma once
// Endpoint commands: discovery of the fastest back-end endpoint, and the encrypted HTTP client's
// current endpoint read back and replaced by hand.
#include <string>

#include "lib/dispatcher.h"
#include "records/reader.h"

namespace lib {

struct SetServerParams {
  std::string address;
  std::string ip;
};

Outcome FetchDomainItemsAndSpeedtest(platform::Shell& shell, std::string domain);
Outcome GetCurrentServer(platform::Shell& shell);
Outcome SetServer(platform::Shell& shell, SetServerParams params);

}  // namespace lib

template <>
struct records::Schema<lib::SetServerParams> {
  using R = lib::SetServerParams;
  static constexpr std::string_view kName = "SetServerParams";
  static constexpr auto kFields = std::make_tuple(required("address", &R::address), required("ip", &R::ip));
};
