// The fake-address DNS server alone, for load tests: fakedns_server PORT. Serves on
// 127.0.0.1:PORT with the default settings until SIGINT/SIGTERM.
#include <csignal>
#include <cstdio>
#include <cstdlib>
#include <string>

#include "internal/config/config.h"
#include "internal/fakedns/fake_dns.h"

int main(int argc, char** argv) {
  if (argc != 2) {
    std::fprintf(stderr, "usage: %s PORT\n", argv[0]);
    return 2;
  }
  sigset_t set;
  sigemptyset(&set);
  sigaddset(&set, SIGINT);
  sigaddset(&set, SIGTERM);
  pthread_sigmask(SIG_BLOCK, &set, nullptr);  // the server thread inherits the mask

  fakedns::FakeDNS dns(config::DefaultFakeDNSConfig(), logger::New("ERROR"));
  if (auto err = dns.Start(std::string("127.0.0.1:") + argv[1])) {
    std::fprintf(stderr, "%s\n", err.Text().c_str());
    return 1;
  }
  std::printf("%u\n", dns.LocalPort());
  std::fflush(stdout);
  int sig = 0;
  sigwait(&set, &sig);
  dns.Stop();
  return 0;
}
