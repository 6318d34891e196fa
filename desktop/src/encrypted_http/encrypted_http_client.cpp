/*
 * Sends requests to the back end with sealed POST bodies, opens the sealed replies, and turns each
 * outcome into one record with a status, texts and an error. GET and POST each build an
 * HttpRequest and meet in send, which picks the shared HTTP client or a fresh one pinned to an IP,
 * then decodes and decrypts the reply. GlobalEncryptedClient adds a current endpoint, held in two
 * locked cells, and joins a path to it for each request. Code that needs both cells locks the
 * address first and the IP second.
 */
#include "encrypted_http/encrypted_http_client.h"

#include <cstdio>
#include <mutex>

#include "common/utf8.h"
#include "encrypted_http/deployment.h"

namespace encrypted_http {

// Failure reasons come back in Chinese, because callers put their own Chinese prefix before them
// and pass the joined text on.
common::Result<std::string> AesGcmCrypto::encrypt(const seal::Key& key, std::string_view plaintext) {
  return seal::encrypt(key, plaintext, seal::Texts::kChinese);
}

common::Result<std::string> AesGcmCrypto::decrypt(const seal::Key& key, std::string_view sealed) {
  return seal::decrypt(key, sealed, seal::Texts::kChinese);
}

nlohmann::json to_json(const EncryptedHttpResponse& r) {
  nlohmann::json o = {{"status_code", r.status_code}, {"body", r.body}, {"raw_body", r.raw_body}};
  if (r.error) o["error"] = *r.error;
  return o;
}

// The HTTP client is made before the key is read, so its failure is reported first. A key text
// that is given but does not parse is an error; the client does not fall back to plain mode.
common::Result<EncryptedHttpClient> EncryptedHttpClient::create(std::optional<std::string_view> key_text,
                                                                std::chrono::milliseconds timeout) {
  auto http = HttpClient::create(ClientOptions{timeout, std::nullopt});
  if (!http) return common::Err{"创建HTTP客户端失败: " + http.error()};
  EncryptedHttpClient c;
  c.http_client_ = std::move(*http);
  c.timeout_ = timeout;
  if (key_text) {
    auto k = seal::parse_key(*key_text);
    switch (k.fault) {
      case seal::KeyParse::Fault::kHex:
        return common::Err{"无效的十六进制密钥: " + k.reason};
      case seal::KeyParse::Fault::kLength:
        // The length is in bytes, not digits: 62 hex digits are reported as 31.
        return common::Err{"密钥长度必须为32字节，当前为" + std::to_string(k.length) + "字节"};
      case seal::KeyParse::Fault::kNone:
        c.key_ = k.key;
        break;
    }
  }
  return c;
}

common::Result<std::shared_ptr<HttpClient>> EncryptedHttpClient::create_client_with_ip(
    std::string_view ip, std::string_view url, std::chrono::milliseconds timeout) {
  auto u = parse_url(url);
  if (u.fault == UrlParse::Fault::kInvalid) return common::Err{"无效的URL: " + u.reason};
  if (u.fault == UrlParse::Fault::kNoHost) return common::Err{"URL缺少host"};
  // The IP and port are joined as text and then parsed, so the IP must fit that form. "::1"
  // becomes "::1:443" and is refused, while "[::1]" gives "[::1]:443". An IP that already carries
  // a port ends up with two and is refused as well.
  auto addr = parse_socket_address(std::string(ip) + ":" + std::to_string(effective_port(u.parts)));
  if (!addr) return common::Err{"解析地址失败: " + addr.error()};
  // The pinned address is fixed in the client's options, so a pinned request cannot use the shared
  // client and gets one of its own.
  auto c = HttpClient::create(ClientOptions{timeout, *addr});
  if (!c) return common::Err{"创建HTTP客户端失败: " + c.error()};
  return std::move(*c);
}

EncryptedHttpResponse EncryptedHttpClient::send(HttpRequest req, const std::optional<std::string>& ip) const {
  EncryptedHttpResponse out;
  std::shared_ptr<HttpClient> client = http_client_;
  // With an empty IP the shared client is kept and the URL's host name is looked up as usual.
  if (ip && !ip->empty()) {
    auto pinned = create_client_with_ip(*ip, req.url, timeout_);
    if (!pinned) {
      out.error = pinned.error();
      return out;
    }
    client = std::move(*pinned);
  }
  HttpReply r = client->send(req);
  switch (r.outcome) {
    case HttpReply::Outcome::kSendFailed:
    case HttpReply::Outcome::kHeaderTimeout:
      // No usable status came in, so status_code stays 0. That sets these failures apart from a
      // reply that broke off in its body.
      out.error = "网络请求失败: " + r.error;
      return out;
    case HttpReply::Outcome::kReadFailed:
      // The headers had arrived, so the status is kept; whatever was read of the body is not
      // passed on.
      out.status_code = r.status;
      out.error = "读取响应失败: " + r.error;
      return out;
    case HttpReply::Outcome::kOk:
      break;
  }
  out.status_code = r.status;
  // Bytes that are not UTF-8 become U+FFFD. This keeps raw_body printable as JSON, since dump() of
  // nlohmann::json throws on invalid UTF-8 by default.
  std::string text = common::utf8::decode_lossy(r.body);
  if (!key_) {
    // The copy has to come before the move, or body would receive an emptied string.
    out.body = text;
    out.raw_body = std::move(text);
    return out;
  }
  // An empty body is not treated as a broken sealed text: a bare 404 gives its status and no
  // error. An HTTP error status alone does not set error either.
  if (text.empty()) return out;
  auto plain = AesGcmCrypto::decrypt(*key_, text);
  // Set before the result is checked, so a reply that cannot be opened, such as a plain-text error
  // page, can still be read in raw_body.
  out.raw_body = std::move(text);
  if (!plain) {
    out.error = "解密响应失败: " + plain.error();
    return out;
  }
  out.body = std::move(*plain);
  return out;
}

namespace {
// Adds to the headers already there and replaces none, in the map's key order.
void append_headers(HttpRequest& req, const std::optional<HeaderMap>& headers) {
  if (!headers) return;
  for (const auto& [k, v] : *headers) req.headers.push_back({k, v});
}
}  // namespace

EncryptedHttpResponse EncryptedHttpClient::encrypted_get(const std::string& url,
                                                         const std::optional<std::string>& ip,
                                                         const std::optional<HeaderMap>& headers) const {
  HttpRequest req;
  req.method = Method::kGet;
  req.url = url;
  append_headers(req, headers);
  return send(std::move(req), ip);
}

EncryptedHttpResponse EncryptedHttpClient::encrypted_post(const std::string& url,
                                                          const std::optional<std::string>& ip,
                                                          std::string_view body,
                                                          const std::optional<HeaderMap>& headers) const {
  EncryptedHttpResponse out;
  // Checked before anything else, so that without a key the plain body is not sent.
  if (!key_) {
    out.error = "未设置加密密钥";
    return out;
  }
  auto sealed = AesGcmCrypto::encrypt(*key_, body);
  if (!sealed) {
    out.error = "加密请求体失败: " + sealed.error();
    return out;
  }
  HttpRequest req;
  req.method = Method::kPost;
  req.url = url;
  req.body = std::move(*sealed);
  // Stands ahead of the caller's headers. A Content-Type from the caller is added beside it, and
  // the request then carries both.
  req.headers.push_back({"Content-Type", "text/plain"});
  append_headers(req, headers);
  return send(std::move(req), ip);
}

common::Result<std::shared_ptr<GlobalEncryptedClient>> GlobalEncryptedClient::create(
    std::string_view key_text, std::chrono::milliseconds timeout) {
  auto c = EncryptedHttpClient::create(key_text, timeout);
  if (!c) return common::Err{c.error()};
  // The constructor is private, which std::make_shared cannot reach, hence the plain new.
  return std::shared_ptr<GlobalEncryptedClient>(new GlobalEncryptedClient(std::move(*c)));
}

// Both locks are held while the two values change, and they are taken in the same order as in
// current_endpoint. Opposite orders could leave two threads waiting for each other.
void GlobalEncryptedClient::store(const std::string& address, const std::string& ip, bool announce) {
  auto address_lock = current_address_->lock();
  auto ip_lock = current_ip_->lock();
  current_address_->locked_value(address_lock) = address;
  current_ip_->locked_value(ip_lock) = ip;
  if (announce) {
    // Printed while the locks are held, so the lines appear in the order in which the endpoints
    // were stored.
    std::printf("[初始化] 已设置最快节点: %s (IP: %s)\n", address.c_str(), ip.c_str());
    std::fflush(stdout);
  }
  ip_lock.unlock();
  address_lock.unlock();
}

void GlobalEncryptedClient::initialize(const std::string& address, const std::string& ip) {
  store(address, ip, true);
}

void GlobalEncryptedClient::set_server(const std::string& address, const std::string& ip) {
  store(address, ip, false);
}

// Reads one cell only. Calling this and then get_current_ip can pair the address of one endpoint
// with the IP of the next; current_endpoint gives a matching pair.
std::optional<std::string> GlobalEncryptedClient::get_current_address() const {
  return current_address_->get();
}

std::optional<std::string> GlobalEncryptedClient::get_current_ip() const { return current_ip_->get(); }

GlobalEncryptedClient::Endpoint GlobalEncryptedClient::current_endpoint() const {
  auto address_lock = current_address_->lock();
  auto ip_lock = current_ip_->lock();
  Endpoint e{current_address_->locked_value(address_lock), current_ip_->locked_value(ip_lock)};
  ip_lock.unlock();
  address_lock.unlock();
  return e;
}

namespace {
EncryptedHttpResponse not_initialised() {
  EncryptedHttpResponse r;
  r.error = "未初始化：请先调用 initialize 获取服务器地址";
  return r;
}
}  // namespace

std::optional<std::pair<std::string, std::optional<std::string>>> GlobalEncryptedClient::path_target(
    std::string_view path) const {
  Endpoint e = current_endpoint();
  if (!e.address) return std::nullopt;
  std::string url = std::move(*e.address);
  while (!url.empty() && url.back() == '/') url.pop_back();
  url.append(path);  // no separator: a path is expected to start with "/"
  return std::make_pair(std::move(url), std::move(e.ip));
}

// The endpoint is copied once at the start, so a set_server during the request affects later
// requests only.
EncryptedHttpResponse GlobalEncryptedClient::get(std::string_view path, const std::optional<HeaderMap>& headers) const {
  auto target = path_target(path);
  if (!target) return not_initialised();
  return encrypted_client_.encrypted_get(target->first, target->second, headers);
}

EncryptedHttpResponse GlobalEncryptedClient::post(std::string_view path, std::string_view body,
                                                  const std::optional<HeaderMap>& headers) const {
  auto target = path_target(path);
  if (!target) return not_initialised();
  return encrypted_client_.encrypted_post(target->first, target->second, body, headers);
}

EncryptedHttpResponse GlobalEncryptedClient::get_with_url(const std::string& url, const std::optional<std::string>& ip,
                                                          const std::optional<HeaderMap>& headers) const {
  return encrypted_client_.encrypted_get(url, ip, headers);
}

EncryptedHttpResponse GlobalEncryptedClient::post_with_url(const std::string& url, const std::optional<std::string>& ip,
                                                           std::string_view body,
                                                           const std::optional<HeaderMap>& headers) const {
  return encrypted_client_.encrypted_post(url, ip, body, headers);
}

common::Result<std::shared_ptr<GlobalEncryptedClient>> ENCRYPTED_HTTP_CLIENT() {
  // A local static is initialised once, and threads that arrive meanwhile wait for it. A failure
  // is kept like a success, so a deployment changed after the first call has no effect here.
  static const common::Result<std::shared_ptr<GlobalEncryptedClient>> instance = [] {
    auto c = GlobalEncryptedClient::create(deployment().backend_key);
    if (!c) {
      return common::Result<std::shared_ptr<GlobalEncryptedClient>>(
          common::Err{"Failed to create encrypted HTTP client: " + c.error()});
    }
    return c;
  }();
  return instance;
}

}  // namespace encrypted_http
