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

  const EncryptedHttpClient& encrypted_client() const { return encrypted_client_; }

 private:
  explicit GlobalEncryptedClient(EncryptedHttpClient c) : encrypted_client_(std::move(c)) {}
  void store(const std::string& address, const std::string& ip, bool announce);

  EncryptedHttpClient encrypted_client_;
  common::SharedCell<std::optional<std::string>> current_address_ = common::make_cell<std::optional<std::string>>();
  common::SharedCell<std::optional<std::string>> current_ip_ = common::make_cell<std::optional<std::string>>();
};

// The process-wide client, made on first use from the deployment's key text. A key text that
// cannot be used gives "Failed to create encrypted HTTP client: " + reason, on every call.
common::Result<std::shared_ptr<GlobalEncryptedClient>> ENCRYPTED_HTTP_CLIENT();

}  // namespace encrypted_http
