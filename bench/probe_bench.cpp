// Health probes against one loopback endpoint: a lone probe, then 20 at once, as discovery runs
// them. The client trusts a CA file made of the system bundle plus the test CA, so every probe
// verifies against a trust store of production size. Prints the median probe time of each.
//
//     probe_bench [rounds]
#include <openssl/err.h>
#include <openssl/ssl.h>

#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <cstdio>
#include <fstream>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "encrypted_http/deployment.h"
#include "encrypted_http/discovery.h"
#include "encrypted_http/testing/peers.h"

namespace {

// A minimal HTTPS endpoint: one thread per connection, every request answered with a healthy
// "/health" reply. Written on OpenSSL directly so that the server side costs little next to the
// client's work.
class HealthServer {
 public:
  explicit HealthServer(const std::string& certdir) {
    ctx_ = SSL_CTX_new(TLS_server_method());
    if (SSL_CTX_use_certificate_chain_file(ctx_, (certdir + "/server.pem").c_str()) != 1 ||
        SSL_CTX_use_PrivateKey_file(ctx_, (certdir + "/server.key").c_str(), SSL_FILETYPE_PEM) != 1) {
      throw std::runtime_error("server certificate");
    }
    fd_ = socket(AF_INET, SOCK_STREAM, 0);
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    if (bind(fd_, reinterpret_cast<sockaddr*>(&a), sizeof a) != 0 || listen(fd_, 128) != 0) {
      throw std::runtime_error("listen");
    }
    socklen_t len = sizeof a;
    getsockname(fd_, reinterpret_cast<sockaddr*>(&a), &len);
    port_ = ntohs(a.sin_port);
    std::thread([this] { Accept(); }).detach();
  }
  int port() const { return port_; }

 private:
  void Accept() {
    for (;;) {
      int c = accept(fd_, nullptr, nullptr);
      if (c < 0) return;
      std::thread([this, c] { Serve(c); }).detach();
    }
  }
  void Serve(int c) {
    SSL* ssl = SSL_new(ctx_);
    SSL_set_fd(ssl, c);
    if (SSL_accept(ssl) == 1) {
      std::string request;
      char buf[4096];
      while (request.find("\r\n\r\n") == std::string::npos) {
        int n = SSL_read(ssl, buf, sizeof buf);
        if (n <= 0) break;
        request.append(buf, static_cast<size_t>(n));
      }
      static const std::string reply =
          "HTTP/1.1 200 OK\r\nContent-Type: application/json\r\nContent-Length: 16\r\n"
          "Connection: close\r\n\r\n{\"message\":\"ok\"}";
      SSL_write(ssl, reply.data(), static_cast<int>(reply.size()));
      SSL_shutdown(ssl);
    }
    SSL_free(ssl);
    close(c);
  }

  SSL_CTX* ctx_ = nullptr;
  int fd_ = -1;
  int port_ = 0;
};

double median(std::vector<int64_t> v) {
  std::sort(v.begin(), v.end());
  if (v.empty()) return 0;
  const size_t m = v.size() / 2;
  return v.size() % 2 ? double(v[m]) : (v[m - 1] + v[m]) / 2.0;
}

}  // namespace

int main(int argc, char** argv) {
  const int rounds = argc > 1 ? std::atoi(argv[1]) : 10;
  const std::string& certdir = encrypted_http::testing::shared_certdir();

  // The system bundle plus the test CA, as one file.
  const std::string bundle = certdir + "/bundle.pem";
  {
    std::ifstream system_roots("/etc/ssl/certs/ca-certificates.crt");
    std::ifstream test_ca(certdir + "/ca.pem");
    std::ofstream out(bundle);
    out << system_roots.rdbuf() << "\n" << test_ca.rdbuf();
  }
  auto d = encrypted_http::deployment();
  d.ca_file = bundle;
  encrypted_http::testing::override_deployment(d);

  HealthServer server(certdir);
  const std::string address = "https://backend.test:" + std::to_string(server.port());
  const auto timeout = encrypted_http::kProbeTimeout;

  std::vector<int64_t> lone;
  for (int r = 0; r < rounds * 2; ++r) {
    auto result = encrypted_http::test_endpoint(address, "127.0.0.1", timeout);
    if (!result.success) {
      std::fprintf(stderr, "probe failed: %s\n", result.error.value_or("").c_str());
      return 1;
    }
    lone.push_back(result.duration_ms);
  }

  constexpr int kConcurrent = 20;
  std::string ips;
  for (int i = 0; i < kConcurrent; ++i) ips += i ? ",127.0.0.1" : "127.0.0.1";
  const std::vector<encrypted_http::DomainItem> items{{ips, address}};
  std::vector<int64_t> together;
  std::vector<double> round_medians;
  for (int r = 0; r < rounds; ++r) {
    auto found = encrypted_http::find_fastest(items, timeout);
    std::vector<int64_t> this_round;
    for (const auto& p : found.results) {
      if (!p.success) {
        std::fprintf(stderr, "probe failed: %s\n", p.error.value_or("").c_str());
        return 1;
      }
      this_round.push_back(p.duration_ms);
      together.push_back(p.duration_ms);
    }
    round_medians.push_back(median(this_round));
  }
  std::sort(round_medians.begin(), round_medians.end());
  std::printf("lone probe:        median %.1f ms over %zu probes\n", median(lone), lone.size());
  std::printf("%d at once:        median %.1f ms over %zu probes (round medians %.1f to %.1f ms)\n",
              kConcurrent, median(together), together.size(), round_medians.front(),
              round_medians.back());
  std::printf("ratio:             %.2fx\n", median(lone) > 0 ? median(together) / median(lone) : 0.0);
  return 0;
}
