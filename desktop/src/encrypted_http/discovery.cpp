/*
 * Finds a working back-end address and makes it the current one. fetch_domain_items looks up a TXT
 * record over HTTPS and decodes it from Base64 to JSON; find_fastest then gives each listed IP its
 * own thread running test_endpoint, and choose_fastest picks among the collected results.
 * fetch_domain_items_and_speedtest ties these steps together, prints the progress and initializes
 * the client only when a probe succeeded. Lookup failures end the run with an error text, while a
 * failed probe is just an entry in the results.
 */
#include "encrypted_http/discovery.h"

#include <cstdio>
#include <exception>
#include <future>
#include <system_error>
#include <thread>

#include "common/base64.h"
#include "common/utf8.h"
#include "encrypted_http/deployment.h"

namespace encrypted_http {
namespace {

using Clock = std::chrono::steady_clock;

void print(const std::string& text) {
  std::fwrite(text.data(), 1, text.size(), stdout);
  std::fflush(stdout);
}

std::string url_encode(std::string_view s) {
  static constexpr char kHex[] = "0123456789ABCDEF";
  std::string out;
  // Works byte by byte, so a space becomes %20 and a multi-byte UTF-8 character becomes several
  // escapes. The unsigned type keeps c >> 4 within the table.
  for (unsigned char c : s) {
    if ((c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '-' ||
        c == '.' || c == '_' || c == '~') {
      out += static_cast<char>(c);
    } else {
      out += '%';
      out += kHex[c >> 4];
      out += kHex[c & 15];
    }
  }
  return out;
}

bool is_space(char c) { return c == ' ' || c == '\t' || c == '\n' || c == '\r' || c == '\f' || c == '\v'; }

std::string trim(std::string_view s) {
  size_t b = 0, e = s.size();
  while (b < e && is_space(s[b])) ++b;
  while (e > b && is_space(s[e - 1])) --e;
  return std::string(s.substr(b, e - b));
}

bool starts_with_https(std::string_view a) {
  constexpr std::string_view kScheme = "https://";
  if (a.size() < kScheme.size()) return false;
  for (size_t k = 0; k < kScheme.size(); ++k) {
    char c = a[k];
    if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
    if (c != kScheme[k]) return false;
  }
  return true;
}

// Joins the quoted character strings of a TXT record as the resolver shows them.
std::string unquote_txt(std::string data) {
  size_t b = 0, e = data.size();
  while (b < e && data[b] == '"') ++b;
  while (e > b && data[e - 1] == '"') --e;
  data = data.substr(b, e - b);
  std::string out;
  for (size_t k = 0; k < data.size();) {
    // Drops the closing quote, space and opening quote between two strings. With the outer quotes
    // already gone, "abc" "def" has become abc" "def and ends up as abcdef.
    if (data.compare(k, 3, "\" \"") == 0) {
      k += 3;
    } else {
      out += data[k++];
    }
  }
  return out;
}

int64_t millis_between(Clock::time_point a, Clock::time_point b) {
  // Whole milliseconds, cut off rather than rounded: 1.9 ms counts as 1, so probes that differ by
  // less than a millisecond can tie.
  return std::chrono::duration_cast<std::chrono::milliseconds>(b - a).count();
}

}  // namespace

nlohmann::json to_json(const SpeedTestResult& r) {
  nlohmann::json o = {{"address", r.address}, {"ip", r.ip}, {"duration_ms", r.duration_ms}, {"success", r.success}};
  // Without an error the key is left out, not written as null; "fastest" below is handled the same
  // way.
  if (r.error) o["error"] = *r.error;
  return o;
}

nlohmann::json to_json(const DomainSpeedTestResponse& r) {
  nlohmann::json results = nlohmann::json::array();
  for (const auto& x : r.results) results.push_back(to_json(x));
  nlohmann::json o = {{"results", results}};
  if (r.fastest) o["fastest"] = {{"address", r.fastest->address}, {"ip", r.fastest->ip}};
  return o;
}

common::Result<std::vector<DomainItem>> fetch_domain_items(std::string_view domain) {
  auto client = HttpClient::create(ClientOptions{kResolverTimeout, std::nullopt});
  if (!client) return common::Err{"创建HTTP客户端失败: " + client.error()};
  HttpRequest req;
  req.url = "https://" + deployment().doh_host + "/resolve?name=" + url_encode(domain) + "&type=TXT";
  HttpReply r = (*client)->send(req);
  // No usable answer arrived in these two cases, so they are reported before the status is looked
  // at. A body that failed to read comes after the status check, so an error status takes
  // precedence.
  if (r.outcome == HttpReply::Outcome::kSendFailed || r.outcome == HttpReply::Outcome::kHeaderTimeout) {
    return common::Err{"DoH请求失败: " + r.error};
  }
  if (r.status < 200 || r.status > 299) return common::Err{"DoH请求返回错误状态: " + status_text(r.status)};
  if (r.outcome == HttpReply::Outcome::kReadFailed) return common::Err{"解析DoH响应失败: " + r.error};
  // Replacing invalid bytes first means the JSON reader is handed valid UTF-8 whatever the
  // resolver sent.
  auto doh = records::read_text<DoHResponse>(common::utf8::decode_lossy(r.body), records::Duplicates::kLastWins);
  if (!doh) return common::Err{"解析DoH响应失败: " + doh.error()};
  if (!doh->Answer) return common::Err{"DoH响应中没有Answer"};
  if (doh->Answer->empty()) return common::Err{"未找到TXT记录"};
  // Only the first answer is read; further records in the reply are ignored.
  auto bytes = common::base64::decode(unquote_txt(doh->Answer->front().data));
  if (!bytes) return common::Err{"Base64解码失败: " + bytes.error()};
  auto items = records::read_text<std::vector<DomainItem>>(*bytes, records::Duplicates::kLastWins);
  if (!items) return common::Err{"解析域名配置失败: " + items.error()};
  return std::move(*items);
}

// Each failure is written into out.error and returned with success still false; success is set
// only after the status, the body and the health message have all passed.
SpeedTestResult test_endpoint(const std::string& address, const std::string& ip,
                              std::chrono::milliseconds timeout) {
  SpeedTestResult out{address, ip, 0, false, std::nullopt};
  // The list comes from outside: a bearer token must never follow it over plain HTTP.
  if (!starts_with_https(address)) {
    out.error = "请求失败: 仅支持 https 地址";
    return out;
  }
  // Trailing slashes go first, so that a base ending in "/" does not produce "//health".
  std::string base = address;
  while (!base.empty() && base.back() == '/') base.pop_back();
  const std::string url = base + "/health";
  // The client is made for this IP and URL, so the probe measures the given pair and not whatever
  // address DNS would return.
  auto client = EncryptedHttpClient::create_client_with_ip(ip, url);
  if (!client) {
    out.error = client.error();
    return out;
  }
  HttpRequest req;
  req.url = url;
  req.header_timeout = timeout;
  HttpReply r = (*client)->send(req);
  // Taken before the outcome is examined, so failed requests carry a duration too. Only a timeout
  // replaces it, with the full limit; results returned before sending keep 0.
  out.duration_ms = millis_between(r.started, r.answered);
  switch (r.outcome) {
    case HttpReply::Outcome::kHeaderTimeout:
      out.duration_ms = timeout.count();
      out.error = "请求超时";
      return out;
    case HttpReply::Outcome::kSendFailed:
      out.error = "请求失败: " + r.error;
      return out;
    default:
      break;
  }
  if (r.status != 200) {
    out.error = "HTTP状态码: " + status_text(r.status);
    return out;
  }
  if (r.outcome == HttpReply::Outcome::kReadFailed) {
    out.error = "读取响应失败: " + r.error;
    return out;
  }
  auto health = records::read_text<HealthCheckResponse>(common::utf8::decode_lossy(r.body),
                                                        records::Duplicates::kLastWins);
  if (!health) {
    out.error = "JSON解析失败: " + health.error();
    return out;
  }
  if (health->message != "ok") {
    out.error = "健康检查失败: message=" + health->message;
    return out;
  }
  out.success = true;
  return out;
}

std::optional<FastestResult> choose_fastest(const std::vector<SpeedTestResult>& results) {
  const SpeedTestResult* best = nullptr;
  for (const auto& r : results) {
    // The strict comparison keeps the earlier of equal results: with successes at 40, 25 and 25 ms
    // the second one wins.
    if (r.success && (!best || r.duration_ms < best->duration_ms)) best = &r;
  }
  if (!best) return std::nullopt;
  return FastestResult{best->address, best->ip};
}

FastestSearch find_fastest(const std::vector<DomainItem>& items, std::chrono::milliseconds timeout) {
  std::vector<std::future<SpeedTestResult>> probes;
  std::vector<std::thread> threads;
  for (const auto& item : items) {
    std::string_view rest = item.i;
    // Splits the list at commas and skips blank pieces: "x, y," gives x, y and an empty piece,
    // hence two probes. Without a comma, substr takes the whole remainder and the loop ends after
    // it.
    while (true) {
      auto comma = rest.find(',');
      std::string ip = trim(rest.substr(0, comma));
      if (!ip.empty()) {
        std::promise<SpeedTestResult> p;
        // The future must be taken before the promise moves into the thread. Pushing it first also
        // means that pop_back below removes exactly the probe whose thread did not start.
        probes.push_back(p.get_future());
        try {
          // Captures copies, since ip is gone after this pass of the loop while the thread may
          // still be running.
          threads.emplace_back([p = std::move(p), address = item.a, ip, timeout]() mutable {
            try {
              p.set_value(test_endpoint(address, ip, timeout));
            } catch (...) {
              // An exception leaving a thread's function would terminate the process; stored in
              // the promise, it is rethrown by f.get() in the collecting loop instead.
              p.set_exception(std::current_exception());
            }
          });
        } catch (const std::system_error&) {
          // The system refused a thread (a list from outside can be long): this probe gives
          // no result, like one that ended abnormally, and the others go on.
          probes.pop_back();
        }
      }
      if (comma == std::string_view::npos) break;
      rest.remove_prefix(comma + 1);
    }
  }
  FastestSearch out;
  // Waiting in start order keeps the results in list order whichever probe finishes first. As the
  // probes run side by side, a slow one early in the list does not hold up the others' work.
  for (auto& f : probes) {
    try {
      out.results.push_back(f.get());
    } catch (...) {
      // A probe that ended abnormally contributes nothing.
    }
  }
  // Every started thread has to be joined before the vector is destroyed, because destroying a
  // joinable std::thread terminates the process.
  for (auto& t : threads) t.join();
  out.fastest = choose_fastest(out.results);
  return out;
}

common::Result<DomainSpeedTestResponse> fetch_domain_items_and_speedtest(GlobalEncryptedClient& client,
                                                                        std::string_view domain) {
  auto items = fetch_domain_items(domain);
  if (!items) return common::Err{items.error()};
  // A record that decodes to an empty list is an error here, whereas a list whose probes all fail
  // still returns a normal response without a fastest pair.
  if (items->empty()) return common::Err{"未找到域名配置"};

  std::string report = "[DoH] 获取到 " + std::to_string(items->size()) + " 个域名配置\n";
  for (const auto& it : *items) report += "  - address: " + it.a + ", ips: " + it.i + "\n";
  print(report);

  FastestSearch search = find_fastest(*items, kProbeTimeout);
  if (search.fastest) {
    print("[测速] 最快节点: " + search.fastest->address + " (IP: " + search.fastest->ip + ")\n");
    // Runs before the detailed report is printed; when no probe succeeded, this call is skipped
    // and the client keeps its state.
    client.initialize(search.fastest->address, search.fastest->ip);
  } else {
    print("[测速] 未找到可用节点\n");
  }

  const std::string dashes(40, '-');
  report = "\n[测速结果] 共测试 " + std::to_string(search.results.size()) + " 个节点:\n" + dashes + "\n";
  for (const auto& r : search.results) {
    if (r.success) {
      report += "  ✓ " + r.address + " (IP: " + r.ip + ") - " + std::to_string(r.duration_ms) + "ms\n";
    } else {
      report += "  ✗ " + r.address + " (IP: " + r.ip + ") - 失败: " + r.error.value_or("未知错误") + "\n";
    }
  }
  print(report + dashes + "\n");
  // The results are moved out only now, since the report above still reads them.
  return DomainSpeedTestResponse{std::move(search.results), std::move(search.fastest)};
}

}  // namespace encrypted_http
