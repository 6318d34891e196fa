#include "tests/e2e_support.h"

#include <chrono>
#include <fstream>
#include <iostream>
#include <iterator>
#include <thread>

namespace e2e {

using nlohmann::json;

std::string ReadFile(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  return std::string(std::istreambuf_iterator<char>(in), {});
}

Peer::Peer(std::vector<std::string> args)
    : proc([&] {
        args.insert(args.begin(), "/usr/bin/python3");
        return args;
      }()) {
  if (auto line = proc.ReadLine()) port = json::parse(*line).at("port").get<int>();
}

std::vector<json> Peer::Events() {
  std::vector<json> out;
  while (auto line = proc.ReadLine(std::chrono::milliseconds(300))) out.push_back(json::parse(*line));
  return out;
}

void CoreTest::StartCore(const std::string& binary, const std::vector<std::string>& env) {
  apiPort = loopback::ClosedPort();
  core = std::make_unique<Background>(std::vector<std::string>{binary, "-port", std::to_string(apiPort)},
                                      dir.File("core.log"), env);
  for (int i = 0; i < 100; ++i) {
    if (Api("GET", "health").status == 200) return;
    std::this_thread::sleep_for(std::chrono::milliseconds(100));
  }
  FAIL() << "control API did not come up";
}

void CoreTest::TearDown() {
  core.reset();
  if (HasFailure()) std::cerr << "proxy-core log:\n" << Log();
}

Reply CoreTest::Api(const std::string& method, const std::string& route, const json& body) {
  // Speed batches answer only when every server has been tried: allow a minute.
  std::vector<std::string> argv = {kCurl, "-s", "--noproxy", "*", "-m", "60", "-X", method, "-w", "\n%{http_code}"};
  if (!body.is_null()) argv.insert(argv.end(), {"-H", "Content-Type: application/json", "--data-binary", body.dump()});
  argv.push_back("http://127.0.0.1:" + std::to_string(apiPort) + "/api/v1/" + route);
  auto r = e2e::Run(argv, std::chrono::seconds(90));
  Reply out;
  const auto nl = r.out.rfind('\n');
  if (r.exitCode != 0 || nl == std::string::npos) return out;
  out.status = std::stoi(r.out.substr(nl + 1));
  out.body = json::parse(r.out.substr(0, nl), nullptr, false);
  return out;
}

}  // namespace e2e
