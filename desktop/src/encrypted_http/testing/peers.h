#pragma once
// Test peers of the back-end client tests: the fake back end and the DoH responder of testing/,
// run as child processes (testpeer::PeerProcess) on loopback. Linked by tests only.
#include <chrono>
#include <optional>
#include <string>
#include <vector>

#include <nlohmann/json.hpp>

#include "peer_process.h"

namespace encrypted_http::testing {

// One certificate directory per test process (a CA and a server certificate for localhost,
// backend.test, 127.0.0.1-9 and ::1); the first call also makes the process trust the CA
// (deployment().ca_file), sets shared_key_text() as the deployment's key and points the
// deployment's back end and DoH resolver at a closed loopback port.
const std::string& shared_certdir();
const std::string& shared_key_text();

// A random key text of 64 hex digits.
std::string random_key_text();

class FakeBackend {
 public:
  // Listens on every host (all on one port) with a certificate for localhost, backend.test and
  // the hosts, signed by the CA in certdir.
  FakeBackend(const std::string& certdir, const nlohmann::json& config,
              const std::vector<std::string>& hosts = {"127.0.0.1"});

  void set_config(const nlohmann::json& config);  // read again by the peer on each request
  int port() const { return port_; }
  // The next logged request (see testing/fake_backend.py), or null when none came.
  nlohmann::json next_request();

 private:
  std::string config_path_;
  std::optional<testpeer::PeerProcess> process_;
  int port_ = 0;
};

class DohResponder {
 public:
  DohResponder(const std::string& certdir, const nlohmann::json& answers);
  void set_answers(const nlohmann::json& answers);
  int port() const { return port_; }

 private:
  std::string answers_path_;
  std::optional<testpeer::PeerProcess> process_;
  int port_ = 0;
};

}  // namespace encrypted_http::testing
