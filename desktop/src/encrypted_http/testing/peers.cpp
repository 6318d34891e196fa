/*
 * Starts the Python helper processes that tests talk to and prepares the certificates and
 * deployment settings they share. shared_certdir does the one-time set-up: it has a CA made, then
 * points the process's deployment at that CA and at a shared key. Each peer gets its settings as a
 * JSON file, is launched with that file's path, and prints its port as its first line, which the
 * constructor waits for. Later changes go through the same file.
 */
#include "encrypted_http/testing/peers.h"

#include <openssl/rand.h>

#include <filesystem>
#include <fstream>
#include <stdexcept>

#include "common/hex.h"
#include "encrypted_http/deployment.h"

namespace encrypted_http::testing {

namespace {

// A peer that must be running: a test that cannot start one fails here, not later.
testpeer::PeerProcess& start(std::optional<testpeer::PeerProcess>& slot, const std::vector<std::string>& argv) {
  // Replaces whatever the slot held. The returned reference points into the slot, so it is valid
  // only as long as the slot keeps this process.
  slot.emplace(argv);
  if (!slot->Running()) throw std::runtime_error("spawn " + argv[0]);
  return *slot;
}

// Writes beside the target and then renames over it, so a peer reading at that moment sees either
// the old document or the new one, never half of one.
void write_json(const std::string& path, const nlohmann::json& j) {
  std::string tmp = path + ".tmp";
  {
    // The inner block closes the stream, and so flushes it, before the rename; otherwise an
    // incomplete file could be moved into place.
    std::ofstream f(tmp);
    f << j.dump();
  }
  std::filesystem::rename(tmp, path);
}

}  // namespace

std::string random_key_text() {
  unsigned char k[32];
  RAND_bytes(k, sizeof k);
  return common::hex::encode(std::string(reinterpret_cast<char*>(k), sizeof k));
}

// Made once per process, so the key that shared_certdir puts into the deployment equals the one a
// test gets here.
const std::string& shared_key_text() {
  static const std::string key = random_key_text();
  return key;
}

const std::string& shared_certdir() {
  static testpeer::TempDir dir;  // lives as long as the process: clients keep reading the CA file
  // The set-up runs on the first call only. If it throws, the static stays uninitialised and the
  // next call tries again. Call this before creating a client, since a client takes its roots from
  // the CA file set at that time.
  static const bool trusted = [] {
    if (dir.Path().empty()) throw std::runtime_error("mkdtemp");
    // One CA and server certificate for every peer of the process.
    std::vector<std::string> argv = {"/usr/bin/python3", testpeer::Script("testca.py"), dir.Path(),
                                     "--dns", "localhost", "--dns", "backend.test", "--ip", "::1"};
    for (int i = 1; i <= 9; ++i) {
      argv.push_back("--ip");
      argv.push_back("127.0.0." + std::to_string(i));
    }
    std::optional<testpeer::PeerProcess> maker;
    // Waits for the script's first line before the deployment is pointed at ca.pem; silence for 30
    // seconds counts as failure.
    if (!start(maker, argv).ReadLine(std::chrono::seconds(30))) throw std::runtime_error("testca.py failed");
    // Works on a copy, so fields not assigned below keep their current values when the copy is
    // installed.
    auto dep = encrypted_http::deployment();
    dep.ca_file = dir.File("ca.pem");
    dep.backend_key = shared_key_text();
    // The built-in back end and DoH resolver are public hosts: a test that forgets to name its
    // peer reaches a closed loopback port instead.
    dep.backend_base_url = "https://127.0.0.1:1";
    dep.doh_host = "127.0.0.1:1";
    encrypted_http::testing::override_deployment(dep);
    return true;
  }();
  (void)trusted;
  return dir.Path();
}

FakeBackend::FakeBackend(const std::string& certdir, const nlohmann::json& config,
                         const std::vector<std::string>& hosts) {
  config_path_ = certdir + "/backend-config.json";
  // The file must exist before the process starts, because its path goes on the command line.
  write_json(config_path_, config);
  std::vector<std::string> argv = {"/usr/bin/python3", testpeer::Script("fake_backend.py"),
                                   "--config", config_path_, "--certdir", certdir,
                                   "--dns", "backend.test", "--stdin-watch"};
  for (const auto& h : hosts) {
    argv.push_back("--host");
    argv.push_back(h);
  }
  auto line = start(process_, argv).ReadLine(std::chrono::seconds(30));
  if (!line) throw std::runtime_error("fake back end did not start");
  // The peer reports its own port, so none is fixed here. Text that is not a number makes stoi
  // throw, which also fails the construction.
  port_ = std::stoi(*line);
}

void FakeBackend::set_config(const nlohmann::json& config) { write_json(config_path_, config); }

// Takes the next line the peer prints after its port and parses it. With no line within 15 seconds
// the result is JSON null, so a test can check that nothing was sent; malformed text throws.
nlohmann::json FakeBackend::next_request() {
  auto line = process_->ReadLine(std::chrono::seconds(15));
  if (!line) return nullptr;
  return nlohmann::json::parse(*line);
}

DohResponder::DohResponder(const std::string& certdir, const nlohmann::json& answers) {
  answers_path_ = certdir + "/doh-answers.json";
  write_json(answers_path_, answers);
  // As with the back end, the answers file is written first and the port is read from the first
  // line.
  auto line = start(process_, {"/usr/bin/python3", testpeer::Script("doh_responder.py"), "--answers",
                               answers_path_, "--certdir", certdir, "--stdin-watch"})
                  .ReadLine(std::chrono::seconds(30));
  if (!line) throw std::runtime_error("DoH responder did not start");
  port_ = std::stoi(*line);
}

void DohResponder::set_answers(const nlohmann::json& answers) { write_json(answers_path_, answers); }

}  // namespace encrypted_http::testing
