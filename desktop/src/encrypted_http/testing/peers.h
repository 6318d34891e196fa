#pragma once
// Test peers of the back-end client tests: the fake back end and the DoH responder of testing/,
// run as child processes on loopback. Linked by tests only.
#include <sys/types.h>

#include <chrono>
#include <optional>
#include <string>
#include <vector>

#include <nlohmann/json.hpp>

namespace encrypted_http::testing {

// A child process whose standard output is read line by line; its standard input stays open so
// that the peer (started with --stdin-watch) ends when the test process does.
class PeerProcess {
 public:
  explicit PeerProcess(const std::vector<std::string>& argv);
  ~PeerProcess();
  PeerProcess(const PeerProcess&) = delete;
  PeerProcess& operator=(const PeerProcess&) = delete;

  // The next line, or none when nothing arrives within the bound.
  std::optional<std::string> read_line(std::chrono::milliseconds bound = std::chrono::seconds(15));

 private:
  pid_t pid_ = -1;
  int out_fd_ = -1;
  int in_fd_ = -1;
  std::string buffer_;
};

// A fresh directory under the system's temporary directory, removed with its files at the end.
class TempDir {
 public:
  TempDir();
  ~TempDir();
  const std::string& path() const { return path_; }

 private:
  std::string path_;
};

std::string testing_dir();  // the repository's testing/ folder

// One certificate directory per test process (a CA and a server certificate for localhost,
// backend.test, 127.0.0.1-9 and ::1); the first call also makes the process trust the CA
// (deployment().ca_file) and sets shared_key_text() as the deployment's key.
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
  std::optional<PeerProcess> process_;
  int port_ = 0;
};

class DohResponder {
 public:
  DohResponder(const std::string& certdir, const nlohmann::json& answers);
  void set_answers(const nlohmann::json& answers);
  int port() const { return port_; }

 private:
  std::string answers_path_;
  std::optional<PeerProcess> process_;
  int port_ = 0;
};

}  // namespace encrypted_http::testing
