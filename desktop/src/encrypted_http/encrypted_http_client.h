#pragma once
// Sealed GET and POST requests to any URL of a back-end endpoint, optionally pinned to an IP,
// reported as one record that never fails as a whole; and the process-wide client that keeps the
// current back-end endpoint.
#include <chrono>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <utility>

#include <nlohmann/json.hpp>

#include "common/cell.h"
#include "common/result.h"
#include "encrypted_http/http_engine.h"
#include "seal/seal.h"

namespace encrypted_http {

// The Chinese-worded sealing operations of this module.
struct AesGcmCrypto {
  static common::Result<std::string> encrypt(const seal::Key& key, std::string_view plaintext);
  static common::Result<std::string> decrypt(const seal::Key& key, std::string_view sealed);
};

struct EncryptedHttpResponse {
  uint16_t status_code = 0;
  std::string body;
  std::string raw_body;
  std::optional<std::string> error;
};
// {"status_code", "body", "raw_body"} and "error" only when there is one.
nlohmann::json to_json(const EncryptedHttpResponse& r);

using HeaderMap = std::map<std::string, std::string>;

inline constexpr std::chrono::milliseconds kRequestTimeout{30000};

class EncryptedHttpClient {
 public:
  // Without a key text the client sends and reads plain bodies and refuses to POST.
  static common::Result<EncryptedHttpClient> create(std::optional<std::string_view> key_text,
                                                    std::chrono::milliseconds timeout = kRequestTimeout);

  // A fresh client that reaches the URL's host at ip (port from the URL or its scheme).
  static common::Result<std::shared_ptr<HttpClient>> create_client_with_ip(
      std::string_view ip, std::string_view url, std::chrono::milliseconds timeout = kRequestTimeout);

  EncryptedHttpResponse encrypted_get(const std::string& url, const std::optional<std::string>& ip,
                                      const std::optional<HeaderMap>& headers) const;
  EncryptedHttpResponse encrypted_post(const std::string& url, const std::optional<std::string>& ip,
                                       std::string_view body,
                                       const std::optional<HeaderMap>& headers) const;

  std::chrono::milliseconds timeout() const { return timeout_; }

 private:
  EncryptedHttpResponse send(HttpRequest req, const std::optional<std::string>& ip) const;

  std::shared_ptr<HttpClient> http_client_;
  std::optional<seal::Key> key_;
  std::chrono::milliseconds timeout_{kRequestTimeout};
};

class GlobalEncryptedClient {
 public:
  static common::Result<std::shared_ptr<GlobalEncryptedClient>> create(
      std::string_view key_text, std::chrono::milliseconds timeout = kRequestTimeout);

  // Stores the endpoint; initialize also prints it.
  void initialize(const std::string& address, const std::string& ip);
  void set_server(const std::string& address, const std::string& ip);
  std::optional<std::string> get_current_address() const;
  std::optional<std::string> get_current_ip() const;

  struct Endpoint {
    std::optional<std::string> address;
    std::optional<std::string> ip;
  };
  // Both cells under their locks, taken in the writers' order: never half of one endpoint and
  // half of the one that replaced it.
  Endpoint current_endpoint() const;

  // Requests to a path of the current endpoint (address without its trailing "/" + path, pinned
  // to the current IP); with no current endpoint, status 0 and an error, and nothing is sent.
  EncryptedHttpResponse get(std::string_view path, const std::optional<HeaderMap>& headers) const;
  EncryptedHttpResponse post(std::string_view path, std::string_view body,
                             const std::optional<HeaderMap>& headers) const;
  // Requests to a URL of the caller's; the current endpoint is not read.
  EncryptedHttpResponse get_with_url(const std::string& url, const std::optional<std::string>& ip,
                                     const std::optional<HeaderMap>& headers) const;
  EncryptedHttpResponse post_with_url(const std::string& url, const std::optional<std::string>& ip,
                                      std::string_view body, const std::optional<HeaderMap>& headers) const;

  const EncryptedHttpClient& encrypted_client() const { return encrypted_client_; }

 private:
  explicit GlobalEncryptedClient(EncryptedHttpClient c) : encrypted_client_(std::move(c)) {}
  void store(const std::string& address, const std::string& ip, bool announce);
  // The URL of `path` on the current endpoint and its IP, or nullopt when there is none.
  std::optional<std::pair<std::string, std::optional<std::string>>> path_target(std::string_view path) const;

  EncryptedHttpClient encrypted_client_;
  common::SharedCell<std::optional<std::string>> current_address_ = common::make_cell<std::optional<std::string>>();
  common::SharedCell<std::optional<std::string>> current_ip_ = common::make_cell<std::optional<std::string>>();
};

// The process-wide client, made on first use from the deployment's key text. A key text that
// cannot be used gives "Failed to create encrypted HTTP client: " + reason, on every call.
common::Result<std::shared_ptr<GlobalEncryptedClient>> ENCRYPTED_HTTP_CLIENT();

}  // namespace encrypted_http
