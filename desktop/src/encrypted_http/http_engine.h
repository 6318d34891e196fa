#pragma once
// The desktop application's one HTTP client, on libcurl. Every client verifies the peer and its
// host name against the system's roots (plus a CA file that only tests set, see deployment.h),
// held in one trust store that is loaded once per process when the first client is made, so no
// request pays for parsing the roots (a probe's time measures the endpoint, not the bundle);
// ignores proxy settings from the environment, speaks http and https only and does not follow
// redirects. A pinned client reaches the URL's host at a fixed socket address while the host
// name stays the TLS name and the Host header.
#include <chrono>
#include <cstdint>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "common/result.h"

namespace encrypted_http {

// "okhttp/<platform>/0.0.1" with this build's platform word: the back end tells its clients apart
// by it.
std::string_view user_agent();
// The JSON-RPC clients send the macOS word on every platform: the back end may rely on it.
inline constexpr std::string_view kJsonRpcUserAgent = "okhttp/macos/0.0.1";

struct SocketAddress {
  std::string ip;  // without brackets
  bool v6 = false;
  uint16_t port = 0;
};

// "a.b.c.d:port" or "[v6]:port"; the reason is "invalid socket address syntax".
common::Result<SocketAddress> parse_socket_address(std::string_view text);

struct UrlParts {
  std::string scheme;
  std::string host;
  std::optional<uint16_t> port;  // explicit port only
};

struct UrlParse {
  enum class Fault { kNone, kInvalid, kNoHost };
  Fault fault = Fault::kNone;
  std::string reason;  // kInvalid: the parser's reason
  UrlParts parts;
};
UrlParse parse_url(std::string_view url);

// The URL's explicit port, else 443 for "https" and 80 for anything else.
uint16_t effective_port(const UrlParts& parts);

struct ClientOptions {
  std::chrono::milliseconds timeout{0};  // whole request; 0: none
  std::optional<SocketAddress> pin;      // connect here instead of looking the host up
  std::string user_agent{encrypted_http::user_agent()};
};

enum class Method { kGet, kPost };

struct Header {
  std::string name;
  std::string value;
};

struct HttpRequest {
  Method method = Method::kGet;
  std::string url;
  std::vector<Header> headers;  // sent in this order, none replacing another
  std::string body;
  std::chrono::milliseconds header_timeout{0};  // bound on the wait for the headers; 0: none
  // Whole request, in place of the client's time-out; 0: none.
  std::optional<std::chrono::milliseconds> timeout;
  bool send_user_agent = true;  // false: no User-Agent header at all
  // True: a final status outside 200-299 ends the transfer at its headers; the reply is kOk with
  // that status and an empty body, which is never read.
  bool skip_body_of_failure = false;
};

struct HttpReply {
  enum class Outcome {
    kOk,             // status and the whole body
    kSendFailed,     // no reply (connection, TLS, time-out, an invalid header): status 0
    kHeaderTimeout,  // no headers within header_timeout
    kReadFailed,     // headers arrived, the body did not
  };
  Outcome outcome = Outcome::kSendFailed;
  uint16_t status = 0;
  std::string body;   // bytes as received
  std::string error;  // the reason when not kOk
  std::chrono::steady_clock::time_point started;
  std::chrono::steady_clock::time_point answered;  // headers arrived, or the send failed
};

// Names are tokens; values hold no control character but horizontal tab.
common::Status check_header(std::string_view name, std::string_view value);

// "401 Unauthorized"; an unregistered code reads "599 <unknown status code>".
std::string status_text(uint16_t code);

class HttpClient {
 public:
  static common::Result<std::shared_ptr<HttpClient>> create(ClientOptions options);
  ~HttpClient();
  HttpClient(const HttpClient&) = delete;
  HttpClient& operator=(const HttpClient&) = delete;

  // Blocking; safe to call from several threads at once (connections are pooled per client).
  HttpReply send(const HttpRequest& request) const;

  const ClientOptions& options() const { return options_; }

  struct TrustStore;  // the process's trusted roots (http_engine.cpp)

 private:
  struct Handle;
  HttpClient(ClientOptions options, std::shared_ptr<const TrustStore> roots);
  Handle* acquire() const;
  void release(Handle* h) const;

  ClientOptions options_;
  std::shared_ptr<const TrustStore> roots_;
  mutable std::mutex mu_;
  mutable std::vector<Handle*> idle_;
};

}  // namespace encrypted_http
