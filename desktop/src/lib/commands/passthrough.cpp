#include "lib/commands/passthrough.h"

#include <string_view>

#include "encrypted_http/encrypted_http_client.h"

namespace lib {
namespace {

using encrypted_http::EncryptedHttpResponse;
using encrypted_http::GlobalEncryptedClient;
using encrypted_http::HeaderMap;
using nlohmann::json;

// The extra headers, or none at all when the text is not one JSON object of texts.
std::optional<HeaderMap> ReadHeaders(const std::optional<std::string>& text) {
  if (!text) return std::nullopt;
  json doc = json::parse(*text, nullptr, /*allow_exceptions=*/false);
  if (!doc.is_object()) return std::nullopt;
  HeaderMap headers;
  for (const auto& [name, value] : doc.items()) {
    if (!value.is_string()) return std::nullopt;
    headers[name] = value.get<std::string>();
  }
  return headers;
}

// Exact lower-case prefixes: "HTTPS://x" is a path.
bool IsFullUrl(std::string_view address) {
  return address.starts_with("http://") || address.starts_with("https://");
}

// A client that cannot be made is an outcome of the request like any other.
template <class Request>
Outcome Send(Request request) {
  auto client = encrypted_http::ENCRYPTED_HTTP_CLIENT();
  if (!client) {
    EncryptedHttpResponse failed;
    failed.error = client.error();
    return encrypted_http::to_json(failed);
  }
  // The shared reference keeps the client for the whole request.
  std::shared_ptr<GlobalEncryptedClient> held = *client;
  return encrypted_http::to_json(request(*held));
}

}  // namespace

Outcome EncryptedHttpGet(platform::Shell&, EncryptedHttpGetParams p) {
  const auto headers = ReadHeaders(p.headers);
  return Send([&](const GlobalEncryptedClient& c) {
    // The command's `ip` only pins a full URL; a path goes to the current endpoint's IP.
    return IsFullUrl(p.address) ? c.get_with_url(p.address, p.ip, headers) : c.get(p.address, headers);
  });
}

Outcome EncryptedHttpPost(platform::Shell&, EncryptedHttpPostParams p) {
  const auto headers = ReadHeaders(p.headers);
  return Send([&](const GlobalEncryptedClient& c) {
    return IsFullUrl(p.address) ? c.post_with_url(p.address, p.ip, p.body, headers)
                                : c.post(p.address, p.body, headers);
  });
}

}  // namespace lib
