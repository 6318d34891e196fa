#include "encrypted_http/testing/peers.h"

#include <fcntl.h>
#include <openssl/rand.h>
#include <poll.h>
#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <stdexcept>

#include "common/hex.h"
#include "encrypted_http/deployment.h"

extern char** environ;

namespace encrypted_http::testing {

PeerProcess::PeerProcess(const std::vector<std::string>& argv) {
  int out[2], in[2];
  if (pipe2(out, O_CLOEXEC) != 0 || pipe2(in, O_CLOEXEC) != 0) throw std::runtime_error("pipe");
  posix_spawn_file_actions_t fa;
  posix_spawn_file_actions_init(&fa);
  posix_spawn_file_actions_adddup2(&fa, in[0], 0);
  posix_spawn_file_actions_adddup2(&fa, out[1], 1);
  std::vector<char*> args;
  for (const auto& a : argv) args.push_back(const_cast<char*>(a.c_str()));
  args.push_back(nullptr);
  int rc = posix_spawn(&pid_, args[0], &fa, nullptr, args.data(), environ);
  posix_spawn_file_actions_destroy(&fa);
  close(out[1]);
  close(in[0]);
  if (rc != 0) throw std::runtime_error("spawn " + argv[0]);
  out_fd_ = out[0];
  in_fd_ = in[1];
}

PeerProcess::~PeerProcess() {
  if (in_fd_ >= 0) close(in_fd_);
  if (pid_ > 0) {
    kill(pid_, SIGTERM);
    int status = 0;
    waitpid(pid_, &status, 0);
  }
  if (out_fd_ >= 0) close(out_fd_);
}

std::optional<std::string> PeerProcess::read_line(std::chrono::milliseconds bound) {
  const auto deadline = std::chrono::steady_clock::now() + bound;
  while (true) {
    auto nl = buffer_.find('\n');
    if (nl != std::string::npos) {
      std::string line = buffer_.substr(0, nl);
      buffer_.erase(0, nl + 1);
      return line;
    }
    auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - std::chrono::steady_clock::now());
    if (left.count() <= 0) return std::nullopt;
    pollfd p{out_fd_, POLLIN, 0};
    if (poll(&p, 1, static_cast<int>(left.count())) <= 0) continue;
    char buf[4096];
    ssize_t n = read(out_fd_, buf, sizeof buf);
    if (n <= 0) return std::nullopt;
    buffer_.append(buf, static_cast<size_t>(n));
  }
}

TempDir::TempDir() {
  std::string tmpl = (std::filesystem::temp_directory_path() / "orv-backend-XXXXXX").string();
  if (!mkdtemp(tmpl.data())) throw std::runtime_error("mkdtemp");
  path_ = tmpl;
}

TempDir::~TempDir() {
  std::error_code ec;
  std::filesystem::remove_all(path_, ec);
}

std::string testing_dir() {
  // Tests run from their source folder (desktop/src/<package>); the peers live in testing/.
  auto p = std::filesystem::current_path();
  for (int i = 0; i < 6 && !p.empty(); ++i, p = p.parent_path()) {
    if (std::filesystem::exists(p / "testing" / "fake_backend.py")) return (p / "testing").string();
  }
  throw std::runtime_error("testing/ not found above " + std::filesystem::current_path().string());
}

std::string random_key_text() {
  unsigned char k[32];
  RAND_bytes(k, sizeof k);
  return common::hex::encode(std::string(reinterpret_cast<char*>(k), sizeof k));
}

const std::string& shared_key_text() {
  static const std::string key = random_key_text();
  return key;
}

const std::string& shared_certdir() {
  static TempDir dir;  // lives as long as the process: clients keep reading the CA file
  static const bool trusted = [] {
    // One CA and server certificate for every peer of the process.
    std::vector<std::string> argv = {"/usr/bin/python3", testing_dir() + "/testca.py", dir.path(),
                                     "--dns", "localhost", "--dns", "backend.test", "--ip", "::1"};
    for (int i = 1; i <= 9; ++i) {
      argv.push_back("--ip");
      argv.push_back("127.0.0." + std::to_string(i));
    }
    PeerProcess maker(argv);
    if (!maker.read_line(std::chrono::seconds(30))) throw std::runtime_error("testca.py failed");
    auto dep = encrypted_http::deployment();
    dep.ca_file = dir.path() + "/ca.pem";
    dep.backend_key = shared_key_text();
    encrypted_http::testing::override_deployment(dep);
    return true;
  }();
  (void)trusted;
  return dir.path();
}

namespace {
void write_json(const std::string& path, const nlohmann::json& j) {
  std::string tmp = path + ".tmp";
  {
    std::ofstream f(tmp);
    f << j.dump();
  }
  std::filesystem::rename(tmp, path);
}
}  // namespace

FakeBackend::FakeBackend(const std::string& certdir, const nlohmann::json& config,
                         const std::vector<std::string>& hosts) {
  config_path_ = certdir + "/backend-config.json";
  write_json(config_path_, config);
  std::vector<std::string> argv = {"/usr/bin/python3", testing_dir() + "/fake_backend.py",
                                   "--config", config_path_, "--certdir", certdir,
                                   "--dns", "backend.test", "--stdin-watch"};
  for (const auto& h : hosts) {
    argv.push_back("--host");
    argv.push_back(h);
  }
  process_.emplace(argv);
  auto line = process_->read_line(std::chrono::seconds(30));
  if (!line) throw std::runtime_error("fake back end did not start");
  port_ = std::stoi(*line);
}

void FakeBackend::set_config(const nlohmann::json& config) { write_json(config_path_, config); }

nlohmann::json FakeBackend::next_request() {
  auto line = process_->read_line();
  if (!line) return nullptr;
  return nlohmann::json::parse(*line);
}

DohResponder::DohResponder(const std::string& certdir, const nlohmann::json& answers) {
  answers_path_ = certdir + "/doh-answers.json";
  write_json(answers_path_, answers);
  process_.emplace(std::vector<std::string>{"/usr/bin/python3", testing_dir() + "/doh_responder.py",
                                            "--answers", answers_path_, "--certdir", certdir,
                                            "--stdin-watch"});
  auto line = process_->read_line(std::chrono::seconds(30));
  if (!line) throw std::runtime_error("DoH responder did not start");
  port_ = std::stoi(*line);
}

void DohResponder::set_answers(const nlohmann::json& answers) { write_json(answers_path_, answers); }

}  // namespace encrypted_http::testing
