#pragma once
// Sealed GET and POST requests of the page's own, through the process-wide encrypted HTTP client:
// to a path of the current back-end endpoint or to a full URL. Every outcome of the request is
// answered inside the response object; no lock but the endpoint cells' is taken.
#include <optional>
#include <string>

#include "lib/dispatcher.h"
#include "records/reader.h"

namespace lib {

struct EncryptedHttpGetParams {
  std::string address;
  std::optional<std::string> ip;
  std::optional<std::string> headers;  // JSON text of an object of texts
};

struct EncryptedHttpPostParams {
  std::string address;
  std::optional<std::string> ip;
  std::optional<std::string> headers;
  std::string body;
};

Outcome EncryptedHttpGet(platform::Shell& shell, EncryptedHttpGetParams params);
Outcome EncryptedHttpPost(platform::Shell& shell, EncryptedHttpPostParams params);

}  // namespace lib

template <>
struct records::Schema<lib::EncryptedHttpGetParams> {
  using R = lib::EncryptedHttpGetParams;
  static constexpr std::string_view kName = "EncryptedHttpGetParams";
  static constexpr auto kFields = std::make_tuple(required("address", &R::address), optional("ip", &R::ip),
                                                  optional("headers", &R::headers));
};

template <>
struct records::Schema<lib::EncryptedHttpPostParams> {
  using R = lib::EncryptedHttpPostParams;
  static constexpr std::string_view kName = "EncryptedHttpPostParams";
  static constexpr auto kFields = std::make_tuple(required("address", &R::address), optional("ip", &R::ip),
                                                  optional("headers", &R::headers), required("body", &R::body));
};
