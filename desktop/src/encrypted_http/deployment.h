#pragma once
// The deployment values the back-end clients are made from: the build's settings (deploy/),
// unless a test replaced them before the first client was made.
#include <string>

namespace encrypted_http {

struct Deployment {
  std::string backend_base_url;
  std::string backend_key;  // 64 hex digits; never printed
  std::string doh_host;     // host[:port] of the DNS-over-HTTPS JSON resolver
  std::string ca_file;      // extra trusted roots; empty in every build, set only by tests
};

Deployment deployment();

namespace testing {
// Replaces the values for the rest of the process. Call before the process-wide clients exist.
void override_deployment(Deployment d);
}  // namespace testing

}  // namespace encrypted_http
