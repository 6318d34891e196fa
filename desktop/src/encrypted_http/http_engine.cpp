/*
 * Sends blocking HTTP requests through libcurl and turns each transfer into an HttpReply, with
 * helpers that parse URLs and socket addresses and check headers. A client borrows an easy/multi
 * handle pair from its idle list, sets every option afresh, drives the transfer in a loop on the
 * calling thread, and then returns the pair or destroys it. Two callbacks fill a Transfer on the
 * caller's stack, and its flags decide later which outcome is reported. The trusted roots sit in
 * one OpenSSL store that clients share by reference count and that is attached to each TLS context
 * as libcurl creates it.
 */
#include "encrypted_http/http_engine.h"

#include <arpa/inet.h>
#include <curl/curl.h>
#include <openssl/err.h>
#include <openssl/ssl.h>
#include <openssl/x509.h>

#include <algorithm>
#include <charconv>
#include <cstring>

#include "encrypted_http/deployment.h"

namespace encrypted_http {
namespace {

using Clock = std::chrono::steady_clock;

// The function-local static makes the set-up run once, even when threads race here. Both parse_url
// and HttpClient::create call this first, so whichever comes first does the work.
void global_init() {
  static const bool done = [] {
    curl_global_init(CURL_GLOBAL_DEFAULT);
    return true;
  }();
  (void)done;
}

bool is_tchar(unsigned char c) {
  if ((c >= '0' && c <= '9') || (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z')) return true;
  // strchr also matches the terminating zero of its string, so without the test for 0 a NUL byte
  // would count as a token character.
  return c != 0 && std::strchr("!#$%&'*+-.^_`|~", c) != nullptr;
}

struct SlistDeleter {
  void operator()(curl_slist* l) const { curl_slist_free_all(l); }
};
using Slist = std::unique_ptr<curl_slist, SlistDeleter>;

// Returns false when memory runs out; the list is then unchanged and still owned by the caller.
bool append(Slist& list, const std::string& line) {
  curl_slist* n = curl_slist_append(list.get(), line.c_str());
  if (!n) return false;
  // curl_slist_append returns the head, which for a non-empty list is the pointer already held.
  // Resetting without releasing first would free the list that was just extended.
  list.release();
  list.reset(n);
  return true;
}

// What the callbacks record about one request. They run inside curl_multi_perform on the sending
// thread, so no lock is needed, but the object must stay in place until the easy handle leaves the
// multi handle.
struct Transfer {
  CURL* easy = nullptr;
  std::string body;
  bool headers_done = false;
  Clock::time_point headers_at;
  bool skip_body_of_failure = false;
  bool body_skipped = false;
};

// libcurl calls this once per header line, and a blank line closes a header block. Returning
// anything but the full length makes libcurl abort the transfer.
size_t on_header(char* data, size_t size, size_t n, void* user) {
  auto* t = static_cast<Transfer*>(user);
  const size_t len = size * n;
  std::string_view line(data, len);
  if (line == "\r\n" || line == "\n") {
    long code = 0;
    curl_easy_getinfo(t->easy, CURLINFO_RESPONSE_CODE, &code);
    // Interim replies have blank lines too: for a 103 followed by a 200, the first block is passed
    // over and the second sets headers_at. The headers_done test keeps the first final block's
    // time if more header lines follow the body.
    if (code >= 200 && !t->headers_done) {
      t->headers_done = true;
      t->headers_at = Clock::now();
      if (t->skip_body_of_failure && code > 299) {
        // The abort below surfaces as a libcurl error, so this flag is what lets send tell a
        // deliberate stop from a real failure.
        t->body_skipped = true;
        return 0;  // ends the transfer here
      }
    }
  }
  return len;
}

// May run many times for one body, so it appends. A return value other than the byte count would
// be taken as a write error.
size_t on_body(char* data, size_t size, size_t n, void* user) {
  auto* t = static_cast<Transfer*>(user);
  t->body.append(data, size * n);
  return size * n;
}

}  // namespace

std::string_view user_agent() {
#if defined(__APPLE__)
  return "okhttp/macos/0.0.1";
#elif defined(_WIN32)
  return "okhttp/windows/0.0.1";
#else
  return "okhttp/linux/0.0.1";
#endif
}

common::Result<SocketAddress> parse_socket_address(std::string_view text) {
  const common::Err bad{"invalid socket address syntax"};
  SocketAddress a;
  std::string_view host, port;
  if (!text.empty() && text.front() == '[') {
    // For "[::1]:443" the closing bracket is at index 4, so the host is the 3 characters from
    // index 1 and the port starts at index 6. Brackets select IPv6; an IPv6 address without them
    // goes to the other branch and fails the IPv4 check.
    auto close = text.find("]:");
    if (close == std::string_view::npos) return bad;
    host = text.substr(1, close - 1);
    port = text.substr(close + 2);
    a.v6 = true;
  } else {
    auto colon = text.rfind(':');
    if (colon == std::string_view::npos) return bad;
    host = text.substr(0, colon);
    port = text.substr(colon + 1);
  }
  // At most five digits means the number always fits in unsigned: 99999 converts without overflow
  // and is then refused by the range check. Signs and spaces are refused here, while port 0
  // passes.
  if (port.empty() || port.size() > 5 || !std::all_of(port.begin(), port.end(), [](char c) { return c >= '0' && c <= '9'; })) return bad;
  unsigned p = 0;
  std::from_chars(port.data(), port.data() + port.size(), p);
  if (p > 65535) return bad;
  a.ip = std::string(host);
  unsigned char buf[16];
  // inet_pton accepts numeric addresses only, so a host name is a syntax error and is not looked
  // up. The binary form in buf is discarded; only the text is kept.
  if (inet_pton(a.v6 ? AF_INET6 : AF_INET, a.ip.c_str(), buf) != 1) return bad;
  a.port = static_cast<uint16_t>(p);
  return a;
}

UrlParse parse_url(std::string_view url) {
  global_init();
  UrlParse out;
  CURLU* u = curl_url();
  if (!u) {
    out.fault = UrlParse::Fault::kInvalid;
    out.reason = "out of memory";
    return out;
  }
  // libcurl needs a zero-terminated string, which a string_view does not promise.
  std::string text(url);
  // The flag lets schemes unknown to libcurl parse, so success here does not mean that send can
  // fetch the URL; a caller that cares must look at parts.scheme.
  CURLUcode rc = curl_url_set(u, CURLUPART_URL, text.c_str(), CURLU_NON_SUPPORT_SCHEME);
  if (rc == CURLUE_NO_HOST) {
    out.fault = UrlParse::Fault::kNoHost;
  } else if (rc != CURLUE_OK) {
    out.fault = UrlParse::Fault::kInvalid;
    out.reason = curl_url_strerror(rc);
  } else {
    char* part = nullptr;
    if (curl_url_get(u, CURLUPART_SCHEME, &part, 0) == CURLUE_OK) {
      out.parts.scheme = part;
      curl_free(part);
    }
    rc = curl_url_get(u, CURLUPART_HOST, &part, 0);
    if (rc == CURLUE_OK) {
      out.parts.host = part;
      curl_free(part);
    }
    // Some URLs parse without error yet have no host, so an empty one gets the same fault as
    // CURLUE_NO_HOST. The scheme stays filled in.
    if (out.parts.host.empty()) out.fault = UrlParse::Fault::kNoHost;
    if (curl_url_get(u, CURLUPART_PORT, &part, 0) == CURLUE_OK) {
      unsigned p = 0;
      std::from_chars(part, part + std::strlen(part), p);
      out.parts.port = static_cast<uint16_t>(p);
      curl_free(part);
    }
  }
  curl_url_cleanup(u);
  return out;
}

uint16_t effective_port(const UrlParts& parts) {
  if (parts.port) return *parts.port;
  return parts.scheme == "https" ? 443 : 80;
}

// send runs this on each header before it reaches libcurl. Refusing CR and LF in values keeps one
// header from turning into two lines on the wire.
common::Status check_header(std::string_view name, std::string_view value) {
  if (name.empty() || !std::all_of(name.begin(), name.end(), [](char c) {
        return is_tchar(static_cast<unsigned char>(c));
      })) {
    return common::Err{"invalid header name"};
  }
  // The unsigned loop variable matters: bytes from 0x80 up would be negative as signed char, fall
  // below 0x20 and be refused, whereas here they pass.
  for (unsigned char c : value) {
    if ((c < 0x20 && c != '\t') || c == 0x7f) {
      return common::Err{"invalid header value for " + std::string(name)};
    }
  }
  return common::ok_status();
}

std::string status_text(uint16_t code) {
  std::string_view reason;
  switch (code) {
    case 100: reason = "Continue"; break;
    case 101: reason = "Switching Protocols"; break;
    case 102: reason = "Processing"; break;
    case 103: reason = "Early Hints"; break;
    case 200: reason = "OK"; break;
    case 201: reason = "Created"; break;
    case 202: reason = "Accepted"; break;
    case 203: reason = "Non-Authoritative Information"; break;
    case 204: reason = "No Content"; break;
    case 205: reason = "Reset Content"; break;
    case 206: reason = "Partial Content"; break;
    case 207: reason = "Multi-Status"; break;
    case 208: reason = "Already Reported"; break;
    case 226: reason = "IM Used"; break;
    case 300: reason = "Multiple Choices"; break;
    case 301: reason = "Moved Permanently"; break;
    case 302: reason = "Found"; break;
    case 303: reason = "See Other"; break;
    case 304: reason = "Not Modified"; break;
    case 305: reason = "Use Proxy"; break;
    case 307: reason = "Temporary Redirect"; break;
    case 308: reason = "Permanent Redirect"; break;
    case 400: reason = "Bad Request"; break;
    case 401: reason = "Unauthorized"; break;
    case 402: reason = "Payment Required"; break;
    case 403: reason = "Forbidden"; break;
    case 404: reason = "Not Found"; break;
    case 405: reason = "Method Not Allowed"; break;
    case 406: reason = "Not Acceptable"; break;
    case 407: reason = "Proxy Authentication Required"; break;
    case 408: reason = "Request Timeout"; break;
    case 409: reason = "Conflict"; break;
    case 410: reason = "Gone"; break;
    case 411: reason = "Length Required"; break;
    case 412: reason = "Precondition Failed"; break;
    case 413: reason = "Payload Too Large"; break;
    case 414: reason = "URI Too Long"; break;
    case 415: reason = "Unsupported Media Type"; break;
    case 416: reason = "Range Not Satisfiable"; break;
    case 417: reason = "Expectation Failed"; break;
    case 418: reason = "I'm a teapot"; break;
    case 421: reason = "Misdirected Request"; break;
    case 422: reason = "Unprocessable Entity"; break;
    case 423: reason = "Locked"; break;
    case 424: reason = "Failed Dependency"; break;
    case 426: reason = "Upgrade Required"; break;
    case 428: reason = "Precondition Required"; break;
    case 429: reason = "Too Many Requests"; break;
    case 431: reason = "Request Header Fields Too Large"; break;
    case 451: reason = "Unavailable For Legal Reasons"; break;
    case 500: reason = "Internal Server Error"; break;
    case 501: reason = "Not Implemented"; break;
    case 502: reason = "Bad Gateway"; break;
    case 503: reason = "Service Unavailable"; break;
    case 504: reason = "Gateway Timeout"; break;
    case 505: reason = "HTTP Version Not Supported"; break;
    case 506: reason = "Variant Also Negotiates"; break;
    case 507: reason = "Insufficient Storage"; break;
    case 508: reason = "Loop Detected"; break;
    case 510: reason = "Not Extended"; break;
    case 511: reason = "Network Authentication Required"; break;
    default: reason = "<unknown status code>"; break;
  }
  return std::to_string(code) + " " + std::string(reason);
}

// One easy handle with the multi handle that drives it; the multi handle keeps the connections
// of this pool slot alive between requests.
struct HttpClient::Handle {
  CURL* easy = nullptr;
  CURLM* multi = nullptr;
  ~Handle() {
    // The easy handle has to leave the multi handle before either is cleaned up. The null tests
    // let this run on a pair whose creation half failed.
    if (multi && easy) curl_multi_remove_handle(multi, easy);
    if (easy) curl_easy_cleanup(easy);
    if (multi) curl_multi_cleanup(multi);
  }
};

// The trusted roots: OpenSSL's default locations (the system bundle and hashed directory) plus
// the deployment's extra CA file. Each handle's TLS context gets this store instead of parsing
// the bundle for every connection; X509_STORE is reference-counted and safe to share.
struct HttpClient::TrustStore {
  X509_STORE* store = nullptr;
  // Drops one reference only; a TLS context that took its own in use_roots keeps the store alive.
  // Null is accepted, as after a failed X509_STORE_new.
  ~TrustStore() { X509_STORE_free(store); }
};

namespace {

// On an error return the shared_ptr frees the partly filled store, so nobody gets a store that
// lacks some of its roots.
common::Result<std::shared_ptr<const HttpClient::TrustStore>> load_roots(const std::string& ca_file) {
  auto roots = std::make_shared<HttpClient::TrustStore>();
  roots->store = X509_STORE_new();
  if (!roots->store || X509_STORE_set_default_paths(roots->store) != 1) {
    return common::Err{"cannot load the system's trusted roots"};
  }
  if (!ca_file.empty() && X509_STORE_load_file(roots->store, ca_file.c_str()) != 1) {
    return common::Err{"cannot load the trusted roots of " + ca_file};
  }
  // As libcurl sets up its own stores: a listed intermediate may anchor a chain.
  X509_STORE_set_flags(roots->store, X509_V_FLAG_PARTIAL_CHAIN);
  // Loading can leave entries in this thread's OpenSSL error queue even when it succeeds, and a
  // later TLS call on the thread could mistake them for its own failure.
  ERR_clear_error();
  return std::shared_ptr<const HttpClient::TrustStore>(std::move(roots));
}

// One store per CA file setting, made on first use (tests may set the file once, before any
// client exists).
common::Result<std::shared_ptr<const HttpClient::TrustStore>> shared_roots() {
  static std::mutex mu;
  static std::string loaded_for;
  static std::shared_ptr<const HttpClient::TrustStore> roots;
  const std::string ca_file = deployment().ca_file;
  std::lock_guard lock(mu);
  // A changed CA file setting replaces the shared store for later clients; existing ones keep
  // theirs through their own shared_ptr. A failed load stores nothing, so the next call tries
  // again.
  if (!roots || loaded_for != ca_file) {
    auto fresh = load_roots(ca_file);
    if (!fresh) return fresh;
    roots = *fresh;
    loaded_for = ca_file;
  }
  return roots;
}

// libcurl calls this while it sets up a TLS context, before the handshake. The "set1" call adds a
// reference, so freeing the context later does not free the shared store; a "set0" call would hand
// over ownership and break that.
CURLcode use_roots(CURL*, void* ssl_ctx, void* user) {
  auto* roots = static_cast<const HttpClient::TrustStore*>(user);
  SSL_CTX_set1_cert_store(static_cast<SSL_CTX*>(ssl_ctx), roots->store);
  return CURLE_OK;
}

}  // namespace

HttpClient::HttpClient(ClientOptions options, std::shared_ptr<const TrustStore> roots)
    : options_(std::move(options)), roots_(std::move(roots)) {}

// Frees idle slots only. A slot borrowed by a running send is not in the list, so no send may
// still be running when the client is destroyed.
HttpClient::~HttpClient() {
  for (Handle* h : idle_) delete h;
}

// Builds one handle pair at once so that a library failure shows up here rather than at the first
// request. The pair is not wasted: it becomes the first idle slot.
common::Result<std::shared_ptr<HttpClient>> HttpClient::create(ClientOptions options) {
  global_init();
  auto* probe = new Handle;
  probe->easy = curl_easy_init();
  probe->multi = curl_multi_init();
  if (!probe->easy || !probe->multi) {
    delete probe;
    return common::Err{"failed to initialise the HTTP library"};
  }
  auto roots = shared_roots();
  if (!roots) {
    delete probe;
    return common::Err{roots.error()};
  }
  // The constructor is private, so make_shared cannot reach it.
  std::shared_ptr<HttpClient> c(new HttpClient(std::move(options), std::move(*roots)));
  c->idle_.push_back(probe);
  return c;
}

// Gives the caller sole use of a slot until release or delete, which is what lets several threads
// send at once. Returns null if libcurl cannot create a pair.
HttpClient::Handle* HttpClient::acquire() const {
  {
    std::lock_guard lock(mu_);
    if (!idle_.empty()) {
      // Takes the slot returned last, whose kept connections are the most likely to be still open.
      Handle* h = idle_.back();
      idle_.pop_back();
      return h;
    }
  }
  // Creation happens outside the lock, so it does not hold up other threads that take or return
  // slots.
  auto* h = new Handle;
  h->easy = curl_easy_init();
  h->multi = curl_multi_init();
  if (!h->easy || !h->multi) {
    delete h;
    return nullptr;
  }
  return h;
}

// The list has no upper limit: it grows to the highest number of sends that ran at the same time.
void HttpClient::release(Handle* h) const {
  std::lock_guard lock(mu_);
  idle_.push_back(h);
}

HttpReply HttpClient::send(const HttpRequest& req) const {
  HttpReply reply;
  reply.started = Clock::now();
  // For failures before a slot is taken. Once acquire has succeeded, each path out of send must
  // release or delete the slot, so no early return may use this after that point.
  auto fail_send = [&](std::string why) {
    reply.outcome = HttpReply::Outcome::kSendFailed;
    reply.error = std::move(why);
    reply.answered = Clock::now();
    return reply;
  };

  Slist headers;
  // No "Expect: 100-continue" round trip for larger bodies.
  if (!append(headers, "Expect:")) return fail_send("out of memory");
  for (const auto& h : req.headers) {
    if (auto ok = check_header(h.name, h.value); !ok) return fail_send(ok.error());
    // To libcurl "Name:" with no value means remove that header, while "Name;" sends it with an
    // empty value.
    if (!append(headers, h.value.empty() ? h.name + ";" : h.name + ": " + h.value)) {
      return fail_send("out of memory");
    }
  }
  Slist connect_to;
  if (options_.pin) {
    const auto& p = *options_.pin;
    std::string target = p.v6 ? "[" + p.ip + "]" : p.ip;
    // The format is host:port:new-host:new-port, and the two empty leading fields match every host
    // and port. A pin to ::1 on port 8443 gives "::[::1]:8443", where the brackets keep the
    // address's colons apart from the separators.
    if (!append(connect_to, "::" + target + ":" + std::to_string(p.port))) {
      return fail_send("out of memory");
    }
  }

  Handle* h = acquire();
  if (!h) return fail_send("failed to initialise the HTTP library");
  CURL* e = h->easy;
  // Clears the previous request's options, some of which point into a stack frame that is gone,
  // but keeps live connections. Whatever a request relies on must therefore be set again below.
  curl_easy_reset(e);
  Transfer t;
  t.easy = e;
  t.skip_body_of_failure = req.skip_body_of_failure;
  char errbuf[CURL_ERROR_SIZE] = {0};

  curl_easy_setopt(e, CURLOPT_URL, req.url.c_str());
  curl_easy_setopt(e, CURLOPT_PROTOCOLS_STR, "http,https");
  curl_easy_setopt(e, CURLOPT_REDIR_PROTOCOLS_STR, "http,https");
  curl_easy_setopt(e, CURLOPT_FOLLOWLOCATION, 0L);
  curl_easy_setopt(e, CURLOPT_PROXY, "");  // an empty proxy also overrides *_proxy variables
  // Keeps libcurl from using signals for time-outs, which is not safe in a program with several
  // threads.
  curl_easy_setopt(e, CURLOPT_NOSIGNAL, 1L);
  // After the reset libcurl sends no User-Agent unless one is set.
  if (req.send_user_agent) curl_easy_setopt(e, CURLOPT_USERAGENT, options_.user_agent.c_str());
  curl_easy_setopt(e, CURLOPT_SSL_VERIFYPEER, 1L);
  curl_easy_setopt(e, CURLOPT_SSL_VERIFYHOST, 2L);
  // The roots come from the shared store, not from files parsed for each connection.
  curl_easy_setopt(e, CURLOPT_CAINFO, nullptr);
  curl_easy_setopt(e, CURLOPT_CAPATH, nullptr);
  curl_easy_setopt(e, CURLOPT_SSL_CTX_FUNCTION, &use_roots);
  // The option takes a non-const pointer, but use_roots casts it back to const. roots_ keeps the
  // store alive for the client's lifetime.
  curl_easy_setopt(e, CURLOPT_SSL_CTX_DATA, const_cast<TrustStore*>(roots_.get()));
  // A request's own value wins even when it is zero: with a client limit of 30000 ms, a request
  // value of 0 means no limit, while an unset one means 30000.
  const std::chrono::milliseconds timeout = req.timeout.value_or(options_.timeout);
  if (timeout.count() > 0) {
    curl_easy_setopt(e, CURLOPT_TIMEOUT_MS, static_cast<long>(timeout.count()));
  }
  if (connect_to) curl_easy_setopt(e, CURLOPT_CONNECT_TO, connect_to.get());
  curl_easy_setopt(e, CURLOPT_HTTPHEADER, headers.get());
  if (req.method == Method::kPost) {
    curl_easy_setopt(e, CURLOPT_POST, 1L);
    curl_easy_setopt(e, CURLOPT_POSTFIELDSIZE_LARGE, static_cast<curl_off_t>(req.body.size()));
    // libcurl does not copy this data, so req.body must stay unchanged until the transfer ends;
    // blocking here ensures that. The explicit size lets the body contain zero bytes.
    curl_easy_setopt(e, CURLOPT_POSTFIELDS, req.body.data());
  } else {
    curl_easy_setopt(e, CURLOPT_HTTPGET, 1L);
  }
  curl_easy_setopt(e, CURLOPT_HEADERFUNCTION, &on_header);
  curl_easy_setopt(e, CURLOPT_HEADERDATA, &t);
  curl_easy_setopt(e, CURLOPT_WRITEFUNCTION, &on_body);
  curl_easy_setopt(e, CURLOPT_WRITEDATA, &t);
  curl_easy_setopt(e, CURLOPT_ERRORBUFFER, errbuf);

  curl_multi_add_handle(h->multi, e);
  const bool bound_headers = req.header_timeout.count() > 0;
  // Counted from the start of send, so connecting and the TLS handshake use up part of the header
  // time as well.
  const auto header_deadline = reply.started + req.header_timeout;
  bool header_timed_out = false;
  CURLcode result = CURLE_OK;
  bool finished = false;
  // Each round moves the transfer on, checks whether it has finished, checks the header deadline,
  // then sleeps until there is something to do. The multi interface is used because the easy one
  // has no separate limit for the headers.
  while (!finished) {
    int running = 0;
    CURLMcode mc = curl_multi_perform(h->multi, &running);
    if (mc != CURLM_OK) {
      // Any code but CURLE_OK would do: it steers the reply to a failure, and the text copied into
      // errbuf becomes its error.
      result = CURLE_FAILED_INIT;
      std::snprintf(errbuf, sizeof errbuf, "%s", curl_multi_strerror(mc));
      break;
    }
    int left = 0;
    // The transfer's result is delivered only as a message in this queue; the running count alone
    // would not tell success from failure.
    while (CURLMsg* m = curl_multi_info_read(h->multi, &left)) {
      if (m->msg == CURLMSG_DONE && m->easy_handle == e) {
        result = m->data.result;
        finished = true;
      }
    }
    if (finished) break;
    int wait_ms = 1000;
    // Once the final headers are in, this limit no longer applies, and a slow body is bounded only
    // by the whole-request time-out.
    if (bound_headers && !t.headers_done) {
      auto now = Clock::now();
      if (now >= header_deadline) {
        header_timed_out = true;
        break;
      }
      auto rest = std::chrono::duration_cast<std::chrono::milliseconds>(header_deadline - now);
      // The cast rounds down, so 0.4 ms left would give a wait of 0 and a busy loop; adding 1
      // prevents that. With 300.7 ms left the wait is 301, and with 2500 ms it is capped at 1000.
      wait_ms = static_cast<int>(std::min<int64_t>(rest.count() + 1, 1000));
    }
    curl_multi_poll(h->multi, nullptr, 0, wait_ms, nullptr);
  }
  curl_multi_remove_handle(h->multi, e);
  // The handle outlives this call but errbuf does not. The text already written there stays
  // readable below.
  curl_easy_setopt(e, CURLOPT_ERRORBUFFER, nullptr);

  long code = 0;
  curl_easy_getinfo(e, CURLINFO_RESPONSE_CODE, &code);
  // The code may come from an interim reply: after a 100 and a dropped connection it is 100, yet
  // the status must be 0 because no final headers arrived.
  reply.status = t.headers_done ? static_cast<uint16_t>(code) : 0;
  reply.answered = t.headers_done ? t.headers_at : Clock::now();
  if (header_timed_out) {
    // The connection may be mid-request: drop the slot rather than reuse it.
    delete h;
    reply.outcome = HttpReply::Outcome::kHeaderTimeout;
    reply.status = 0;
    reply.error = "timed out waiting for the reply's headers";
    return reply;
  }
  release(h);
  // A skipped body ends with a libcurl error by design, so the flag is tested beside the result.
  if (result == CURLE_OK || t.body_skipped) {
    reply.outcome = HttpReply::Outcome::kOk;
    reply.status = static_cast<uint16_t>(code);
    reply.body = std::move(t.body);
    return reply;
  }
  // libcurl's detailed message is preferred, but it is not filled in for every error, hence the
  // general text for the code.
  reply.error = errbuf[0] ? std::string(errbuf) : std::string(curl_easy_strerror(result));
  // A 200 whose connection breaks halfway through the body gives kReadFailed with status 200; the
  // partial bytes are dropped with the Transfer and reply.body stays empty.
  reply.outcome = t.headers_done ? HttpReply::Outcome::kReadFailed : HttpReply::Outcome::kSendFailed;
  return reply;
}

}  // namespace encrypted_http
