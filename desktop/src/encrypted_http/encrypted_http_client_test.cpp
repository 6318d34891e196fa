/*
 * Runs the encrypted client against a fake back end over real connections and checks the record
 * that comes back and, where it matters, what the back end logged. A few tests at the end need no
 * back end: key texts, the JSON form, the stored endpoint and the engine's URL and address
 * helpers. The back end's log is a queue that next_request() takes from, so a test has to take the
 * entries of earlier requests before it looks at a later one.
 */
#include <gtest/gtest.h>

#include <string>
#include <thread>
#include <vector>

#include "common/base64.h"
#include "encrypted_http/encrypted_http_client.h"
#include "encrypted_http/testing/backend_suite.h"
#include "seal/seal.h"

namespace {

using encrypted_http::EncryptedHttpClient;
using encrypted_http::EncryptedHttpResponse;
using encrypted_http::HeaderMap;
using encrypted_http::testing::BackendSuite;
using encrypted_http::testing::shared_certdir;
using encrypted_http::testing::shared_key_text;
using nlohmann::json;

seal::Key shared_key() { return seal::parse_key(shared_key_text()).key; }

class EncryptedHttpTest : public BackendSuite<EncryptedHttpTest> {
 public:
  static json config() {
    // A "sealed" text is served encrypted under the key, a "body" as it stands, so one client
    // meets both kinds of reply. /x/never exists only as the redirect's target, and /x/marker is
    // the request that expect_nothing_sent looks for.
    return {{"key", shared_key_text()},
            {"paths",
             {{"/x/sealed", {{"sealed", "hello 你好"}}},
              {"/x/echo", {{"echo", true}}},
              {"/x/raw500", {{"status", 500}, {"body", "server error"}}},
              {"/x/empty404", {{"status", 404}}},
              {"/x/rawbytes", {{"body_hex", "ff41"}}},
              {"/x/redirect", {{"status", 302}, {"location", "/x/never"}, {"body", ""}}},
              {"/x/never", {{"sealed", "followed"}}},
              {"/x/slowbody", {{"sealed", "late"}, {"body_delay", 3}}},
              {"/x/slowheaders", {{"sealed", "late"}, {"header_delay", 3}}},
              {"/x/marker", {{"body", ""}}}}}};
  }
 protected:
  std::string url(const std::string& host, const std::string& path) const {
    return origin(host) + path;
  }
  static EncryptedHttpClient client(std::optional<std::string> key = shared_key_text(),
                                    std::chrono::milliseconds timeout = encrypted_http::kRequestTimeout) {
    // create takes a view of the key text. The parameter outlives the call, and the client keeps
    // the parsed key, not the text.
    auto c = EncryptedHttpClient::create(key, timeout);
    EXPECT_TRUE(c.ok()) << (c.ok() ? "" : c.error());
    return std::move(*c);
  }
  // Asserts that nothing reached the back end since the last logged request.
  void expect_nothing_sent() {
    // Sends a marker and expects it to be the next entry in the log. A request that had slipped
    // out earlier would stand before it and be returned instead, so no waiting is needed to prove
    // that nothing came. Entries of wanted requests must have been taken beforehand.
    auto r = client().encrypted_get(url("127.0.0.1", "/x/marker"), std::nullopt, std::nullopt);
    EXPECT_EQ(r.status_code, 200);
    EXPECT_EQ(backend_->next_request()["path"], "/x/marker");
  }
};

TEST_F(EncryptedHttpTest, PinnedRequestsReachTheChosenAddressUnderTheOriginalName) {
  auto c = client();
  for (std::string ip : {"127.0.0.2", "127.0.0.3"}) {
    // backend.test resolves nowhere, so a reply at all shows that the connection went to the given
    // IP.
    auto r = c.encrypted_get(url("backend.test", "/x/sealed"), ip, std::nullopt);
    EXPECT_EQ(r.status_code, 200);
    EXPECT_EQ(r.body, "hello 你好");
    EXPECT_FALSE(r.error) << *r.error;
    auto logged = backend_->next_request();
    EXPECT_EQ(logged["listener"], ip);
    // Pinning changes only where the connection goes: TLS and the Host header still carry the
    // URL's name, and Host its port as well.
    EXPECT_EQ(logged["sni"], "backend.test");
    bool host_seen = false;
    json agent;
    for (const auto& h : logged["headers"]) {
      if (h[0] == "Host") host_seen = h[1] == "backend.test:" + std::to_string(backend_->port());
      if (h[0] == "User-Agent") agent = h[1];
    }
    EXPECT_TRUE(host_seen) << logged.dump();
    EXPECT_EQ(agent, "okhttp/linux/0.0.1");  // this build's platform word
  }
  // An empty IP counts as none: the name is looked up, and backend.test resolves nowhere.
  auto r = c.encrypted_get(url("backend.test", "/x/sealed"), std::string(), std::nullopt);
  EXPECT_EQ(r.status_code, 0);
  ASSERT_TRUE(r.error);
  EXPECT_EQ(r.error->rfind("网络请求失败: ", 0), 0u) << *r.error;
}

TEST_F(EncryptedHttpTest, ReplyOutcomes) {
  auto c = client();
  // The error text is built in layers: the client's prefix, then the sealing code's, then the
  // decoder's reason. In "server error" the blank, byte 32 at offset 6, is the first character
  // that is not Base64. For /x/rawbytes the reported byte is 239, the first of U+FFFD, and not the
  // 255 that was sent, because decryption works on the text after replacement.
  const struct {
    std::string path;
    uint16_t status;
    std::string body, raw_body;
    std::string error_prefix;  // empty: no error
  } cases[] = {
      {"/x/raw500", 500, "", "server error", "解密响应失败: Base64解码失败: Invalid byte 32, offset 6."},
      {"/x/empty404", 404, "", "", ""},
      {"/x/redirect", 302, "", "", ""},
      // Raw bytes that are no UTF-8 are decoded with replacement, never dropped.
      {"/x/rawbytes", 200, "", "\xEF\xBF\xBD" "A", "解密响应失败: Base64解码失败: Invalid byte 239, offset 0."},
  };
  for (const auto& k : cases) {
    auto r = c.encrypted_get(url("127.0.0.1", k.path), std::nullopt, std::nullopt);
    // Takes this request's entry, so that the log is empty when expect_nothing_sent runs after the
    // loop.
    backend_->next_request();
    EXPECT_EQ(r.status_code, k.status) << k.path;
    EXPECT_EQ(r.body, k.body) << k.path;
    EXPECT_EQ(r.raw_body, k.raw_body) << k.path;
    if (k.error_prefix.empty()) {
      EXPECT_FALSE(r.error) << k.path << ": " << *r.error;
    } else {
      ASSERT_TRUE(r.error) << k.path;
      EXPECT_EQ(r.error->rfind(k.error_prefix, 0), 0u) << *r.error;
    }
  }
  expect_nothing_sent();  // the redirect's target was never requested
  auto sealed = c.encrypted_get(url("127.0.0.1", "/x/sealed"), std::nullopt, std::nullopt);
  backend_->next_request();
  EXPECT_EQ(sealed.body, "hello 你好");
  // raw_body must be the sealed text as received: opening it here with the key, without the
  // client, gives the same plaintext.
  EXPECT_EQ(*seal::decrypt(shared_key(), sealed.raw_body, seal::Texts::kEnglish), "hello 你好");

  // Without a key the same reply is no error: both fields hold the plain text, and the 500 shows
  // only in the status.
  auto plain = client(std::nullopt).encrypted_get(url("127.0.0.1", "/x/raw500"), std::nullopt, std::nullopt);
  backend_->next_request();
  EXPECT_EQ(plain.status_code, 500);
  EXPECT_EQ(plain.body, "server error");
  EXPECT_EQ(plain.raw_body, "server error");
  EXPECT_FALSE(plain.error);
}

TEST_F(EncryptedHttpTest, PostSealsTheBodyAndAppendsHeaders) {
  HeaderMap headers = {{"Content-Type", "application/json"}, {"X-Empty", ""}, {"X-Tab", "a\tb"}};
  auto r = client().encrypted_post(url("127.0.0.1", "/x/echo"), std::nullopt, "payload 体", headers);
  ASSERT_FALSE(r.error) << *r.error;
  // The reply is a JSON account of the request as the back end saw it. Its "plaintext" is what the
  // back end got by opening the sealed body, so equality covers sealing on one side and opening on
  // the other.
  auto echo = json::parse(r.body);
  EXPECT_EQ(echo["method"], "POST");
  EXPECT_EQ(echo["plaintext"], "payload 体");
  // A list, because two Content-Type headers are expected: the client's own first, then the
  // caller's.
  std::vector<std::string> content_types;
  // An optional tells a header that arrived empty from one that did not arrive.
  std::optional<std::string> empty, tab;
  for (const auto& h : echo["headers"]) {
    if (h[0] == "Content-Type") content_types.push_back(h[1]);
    if (h[0] == "X-Empty") empty = h[1];
    if (h[0] == "X-Tab") tab = h[1];
  }
  EXPECT_EQ(content_types, (std::vector<std::string>{"text/plain", "application/json"}));
  EXPECT_EQ(empty, std::optional<std::string>(""));
  EXPECT_EQ(tab, std::optional<std::string>("a\tb"));
  backend_->next_request();
}

TEST_F(EncryptedHttpTest, RefusalsThatSendNothing) {
  auto c = client();
  const std::string u = url("127.0.0.1", "/x/echo");
  // The requests run while this table is being built; the loop below only compares their records.
  const struct {
    EncryptedHttpResponse r;
    std::string error;
  } cases[] = {
      {client(std::nullopt).encrypted_post(u, std::nullopt, "x", std::nullopt), "未设置加密密钥"},
      {c.encrypted_get(u, std::nullopt, HeaderMap{{"Bad Name", "v"}}), "网络请求失败: invalid header name"},
      {c.encrypted_post(u, std::nullopt, "x", HeaderMap{{"X-A", "a\r\nInjected: 1"}}),
       "网络请求失败: invalid header value for X-A"},
      {c.encrypted_get(u, "::1", std::nullopt), "解析地址失败: invalid socket address syntax"},
      {c.encrypted_get(u, "203.0.113.7:1", std::nullopt), "解析地址失败: invalid socket address syntax"},
      {c.encrypted_get("file:///etc/hosts", "127.0.0.1", std::nullopt), "URL缺少host"},
  };
  for (const auto& k : cases) {
    EXPECT_EQ(k.r.status_code, 0);
    // The joined text is empty only if both fields are.
    EXPECT_EQ(k.r.body + k.r.raw_body, "");
    EXPECT_EQ(k.r.error, std::optional<std::string>(k.error));
  }
  // The blank makes the URL unreadable. Only the prefix is compared, as the rest is the URL
  // parser's own reason.
  auto bad_url = c.encrypted_get("ht tp://x", "127.0.0.1", std::nullopt);
  ASSERT_TRUE(bad_url.error);
  EXPECT_EQ(bad_url.error->rfind("无效的URL: ", 0), 0u) << *bad_url.error;
  expect_nothing_sent();
}

// Proxy settings of the environment are never used: the request goes straight to the back end.
TEST_F(EncryptedHttpTest, EnvironmentProxiesAreIgnored) {
  const char* names[] = {"HTTPS_PROXY", "https_proxy", "HTTP_PROXY", "http_proxy", "ALL_PROXY", "all_proxy"};
  // Port 1 is expected to have no proxy behind it, so a request that followed one of these
  // settings would fail. Both spellings are set because HTTP libraries differ in which they read.
  for (const char* n : names) setenv(n, "http://127.0.0.1:1", 1);
  // Both clients are created and used while the variables are set, so a setting read at either
  // moment would show. The second request also covers the separate client made for a pinned IP.
  auto direct = client().encrypted_get(url("127.0.0.1", "/x/sealed"), std::nullopt, std::nullopt);
  auto pinned = client().encrypted_get(url("backend.test", "/x/sealed"), "127.0.0.2", std::nullopt);
  // The environment belongs to the whole process, so the variables are removed before any check
  // and do not reach later tests.
  for (const char* n : names) unsetenv(n);
  for (const auto& r : {direct, pinned}) {
    EXPECT_EQ(r.status_code, 200) << r.error.value_or("");
    EXPECT_EQ(r.body, "hello 你好");
  }
  EXPECT_EQ(backend_->next_request()["listener"], "127.0.0.1");
  EXPECT_EQ(backend_->next_request()["listener"], "127.0.0.2");
}

TEST_F(EncryptedHttpTest, SlowHeadersFailTheSendAndASlowBodyFailsTheRead) {
  // One second is shorter than the delay of both slow paths.
  auto c = client(shared_key_text(), std::chrono::milliseconds(1000));
  // Pinned, so the timeout has to reach the fresh client too; the slow body below goes through the
  // shared one.
  auto h = c.encrypted_get(url("backend.test", "/x/slowheaders"), "127.0.0.2", std::nullopt);
  backend_->next_request();
  EXPECT_EQ(h.status_code, 0);
  ASSERT_TRUE(h.error);
  EXPECT_EQ(h.error->rfind("网络请求失败: ", 0), 0u) << *h.error;
  auto b = c.encrypted_get(url("127.0.0.1", "/x/slowbody"), std::nullopt, std::nullopt);
  backend_->next_request();
  // The headers came in time, so the status survives although the read failed; with slow headers
  // it stays 0.
  EXPECT_EQ(b.status_code, 200);
  ASSERT_TRUE(b.error);
  EXPECT_EQ(b.error->rfind("读取响应失败: ", 0), 0u) << *b.error;
  EXPECT_EQ(b.raw_body, "");
}

TEST_F(EncryptedHttpTest, OneClientServesConcurrentRequests) {
  const auto c = client();
  // Sized before the threads start: each thread writes only its own element, so no lock is needed,
  // and the vector must not grow meanwhile.
  std::vector<EncryptedHttpResponse> replies(8);
  std::vector<std::thread> threads;
  for (size_t k = 0; k < replies.size(); ++k) {
    // k is captured by value because the loop changes it while the threads run.
    threads.emplace_back([&, k] {
      // Odd numbers GET and even ones POST a body holding their own number, so a reply handed to
      // the wrong caller would show.
      replies[k] = k % 2 ? c.encrypted_get(url("127.0.0.1", "/x/sealed"), std::nullopt, std::nullopt)
                         : c.encrypted_post(url("127.0.0.1", "/x/echo"), std::nullopt, "n" + std::to_string(k), std::nullopt);
    });
  }
  for (auto& t : threads) t.join();
  for (size_t k = 0; k < replies.size(); ++k) {
    ASSERT_FALSE(replies[k].error) << *replies[k].error;
    if (k % 2) {
      EXPECT_EQ(replies[k].body, "hello 你好");
    } else {
      EXPECT_EQ(json::parse(replies[k].body)["plaintext"], "n" + std::to_string(k));
    }
  }
}

TEST(EncryptedHttpClient, KeyTextsAndRecordForm) {
  // A key is 64 hex digits, two for each of 32 bytes. 62 digits are valid hex but give 31 bytes,
  // 63 cannot be paired, and in the third text the first "z" stands at position 62, counted from
  // 0. Upper and lower case may be mixed.
  auto short_key = EncryptedHttpClient::create(std::string(62, 'a'));
  ASSERT_FALSE(short_key.ok());
  EXPECT_EQ(short_key.error(), "密钥长度必须为32字节，当前为31字节");
  auto odd = EncryptedHttpClient::create(std::string(63, 'a'));
  ASSERT_FALSE(odd.ok());
  EXPECT_EQ(odd.error(), "无效的十六进制密钥: Odd number of digits");
  auto bad = EncryptedHttpClient::create(std::string(62, 'a') + "zz");
  ASSERT_FALSE(bad.ok());
  EXPECT_EQ(bad.error(), "无效的十六进制密钥: Invalid character 'z' at position 62");
  EXPECT_TRUE(EncryptedHttpClient::create(std::string(32, 'A') + std::string(32, 'f')).ok());

  EncryptedHttpResponse r{200, "b", "r", std::nullopt};
  EXPECT_EQ(encrypted_http::to_json(r).dump(), R"({"body":"b","raw_body":"r","status_code":200})");
  r.error = "e";
  EXPECT_EQ(encrypted_http::to_json(r)["error"], "e");
}

TEST(GlobalEncryptedClient, StoresTheCurrentEndpoint) {
  auto g = encrypted_http::GlobalEncryptedClient::create(shared_key_text());
  ASSERT_TRUE(g.ok());
  // Before the first store both values are absent, which is different from an empty string.
  EXPECT_FALSE((*g)->get_current_address());
  EXPECT_FALSE((*g)->get_current_ip());
  ::testing::internal::CaptureStdout();
  (*g)->set_server("https://a.example", "192.0.2.1");
  // set_server must store without printing; the message belongs to initialize, whose exact line is
  // checked below.
  EXPECT_EQ(::testing::internal::GetCapturedStdout(), "");
  EXPECT_EQ((*g)->get_current_address(), std::optional<std::string>("https://a.example"));
  EXPECT_EQ((*g)->get_current_ip(), std::optional<std::string>("192.0.2.1"));
  ::testing::internal::CaptureStdout();
  (*g)->initialize("https://b.example:8443", "192.0.2.2");
  EXPECT_EQ(::testing::internal::GetCapturedStdout(),
            "[初始化] 已设置最快节点: https://b.example:8443 (IP: 192.0.2.2)\n");
  EXPECT_EQ((*g)->get_current_ip(), std::optional<std::string>("192.0.2.2"));
}

TEST(HttpEngine, ReasonPhrasesAndAddresses) {
  // 599 and 299 have no standard reason phrase and get the placeholder instead of a bare number.
  const std::pair<uint16_t, std::string> statuses[] = {
      {200, "200 OK"}, {204, "204 No Content"}, {401, "401 Unauthorized"},
      {503, "503 Service Unavailable"}, {599, "599 <unknown status code>"}, {299, "299 <unknown status code>"}};
  for (const auto& [code, text] : statuses) EXPECT_EQ(encrypted_http::status_text(code), text);

  EXPECT_TRUE(encrypted_http::parse_socket_address("[::1]:443").ok());
  EXPECT_TRUE(encrypted_http::parse_socket_address("127.0.0.1:80").ok());
  // In order: IPv6 without brackets, no port, a leading zero in an octet, a port above 65535, a
  // name instead of an address, and no colon after the bracket.
  for (std::string bad : {"::1:443", "127.0.0.1", "127.0.0.01:80", "1.2.3.4:65536", "host:80", "[::1]443"}) {
    EXPECT_FALSE(encrypted_http::parse_socket_address(bad).ok()) << bad;
  }
  // A port in the URL wins over the scheme's. The scheme is compared without regard to case, and
  // ftp gets 80 here, not its usual 21.
  const std::pair<std::string, uint16_t> ports[] = {
      {"https://h", 443}, {"http://h", 80}, {"HTTPS://h/", 443}, {"https://h:8443/p", 8443}, {"ftp://h", 80}};
  for (const auto& [url, port] : ports) {
    auto u = encrypted_http::parse_url(url);
    ASSERT_EQ(u.fault, encrypted_http::UrlParse::Fault::kNone) << url;
    EXPECT_EQ(encrypted_http::effective_port(u.parts), port) << url;
  }
}

}  // namespace
