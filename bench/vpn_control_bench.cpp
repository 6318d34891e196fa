// Connect, disconnect and the window-close clean-up against the real proxy core and the test
// tunnel server, with the system proxy on gsettings (a key file in the bench's folder): medians
// of 10 runs each. Uses 127.0.0.1:5080 and 5356: run it under the ports lock.
//
//   flock /tmp/orv-ports.lock build/default/bench/vpn_control_bench CORE
//
// The close clean-up ends the proxy manager for good, so each of its runs is a fresh process of
// this program (--close-once).
#include <stdlib.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <iostream>
#include <string>
#include <vector>

#include "lib/commands/vpn.h"
#include "peer_process.h"
#include "command_support.h"
#include "vpn_manager/testing/core_folder.h"
#include "vpn_manager/vpn_manager.h"

namespace {

using Clock = std::chrono::steady_clock;
constexpr int kRuns = 10;
// Given to the tunnel server on its command line and to the client in params, so that the two
// agree.
const std::string kToken = "bench-token-0123456789";

double ms_since(Clock::time_point start) {
  return std::chrono::duration<double, std::milli>(Clock::now() - start).count();
}

// Takes a copy, so sorting leaves the caller's run order alone. For 10 values it averages those at
// index 4 and 5; v must not be empty.
double median(std::vector<double> v) {
  std::sort(v.begin(), v.end());
  return v.size() % 2 ? v[v.size() / 2] : (v[v.size() / 2 - 1] + v[v.size() / 2]) / 2;
}

lib::VpnConnectParams params(int tunnel_port) {
  return {"127.0.0.1", std::to_string(tunnel_port), "bench", "tcp", kToken, "smart1", std::nullopt, std::nullopt};
}

// Sends stdout to /dev/null and back, so that output of the measured code stays out of the
// results. The saved descriptor is static, so calls must alternate, true first. Each switch
// flushes beforehand, or buffered text would come out on the wrong side.
void quiet(bool on) {
  static int saved = -1;
  if (on) {
    std::fflush(stdout);
    saved = dup(1);
    freopen("/dev/null", "w", stdout);
  } else {
    std::fflush(stdout);
    dup2(saved, 1);
    close(saved);
  }
}

}  // namespace

int main(int argc, char** argv) {
  if (argc < 2) {
    std::fprintf(stderr, "usage: vpn_control_bench CORE\n");
    return 2;
  }
  // The child gets CORE, the flag, the port and a last "x", which is not read and only brings argc
  // to 5.
  const bool close_once = argc >= 5 && std::string(argv[2]) == "--close-once";
  vpn_manager::testing::CoreFolder folder;
  folder.install_real_core(argv[1]);
  // A close run skips this because it inherits the parent's environment through popen, and so
  // works on the parent's settings folder.
  if (!close_once) {
    setenv("GSETTINGS_BACKEND", "keyfile", 1);
    setenv("HOME", folder.path().c_str(), 1);
    setenv("XDG_CONFIG_HOME", folder.file("config").c_str(), 1);
    unsetenv("DBUS_SESSION_BUS_ADDRESS");
  }
  vpn_manager::set_vpn_manager_settings(folder.settings(vpn_manager::testing::free_port()));
  testing_support::FakeShell shell = testing_support::ShellIn(folder.path());

  if (close_once) {
    const int tunnel_port = std::stoi(argv[3]);
    quiet(true);
    auto connected = lib::VpnConnect(shell, params(tunnel_port));
    // The clock starts after the connect, so the figure covers the clean-up alone. The connect
    // result is tested later, once clean-up has run and stdout is back.
    const auto start = Clock::now();
    lib::cleanup_vpn_on_close();
    const double took = ms_since(start);
    quiet(false);
    if (!connected.ok()) return 1;
    // The parent parses the first line of this output as a number, so nothing else may be printed
    // before it.
    std::printf("%f\n", took);
    return 0;
  }

  testpeer::PeerProcess tunnel({"/usr/bin/python3", testpeer::Script("tunnel_server.py"), "--token", kToken});
  const auto line = tunnel.ReadLine();
  // The server announces its port as a line of JSON; no line, or no port in it, gives 0 and ends
  // the bench.
  const int tunnel_port = line ? nlohmann::json::parse(*line).value("port", 0) : 0;
  if (tunnel_port == 0) return 1;

  std::vector<double> connects, disconnects, closes;
  for (int i = 0; i < kRuns; ++i) {
    quiet(true);
    auto start = Clock::now();
    auto c = lib::VpnConnect(shell, params(tunnel_port));
    connects.push_back(ms_since(start));
    start = Clock::now();
    lib::VpnDisconnect(shell);
    disconnects.push_back(ms_since(start));
    quiet(false);
    // Tested after the disconnect and after stdout is restored, so a failed run is still cleaned
    // up.
    if (!c.ok()) {
      std::fprintf(stderr, "connect failed: %s\n", c.error().c_str());
      return 1;
    }
  }
  // The close runs start cores of their own on the same fixed ports, so those of this process must
  // have ended.
  folder.end_cores();
  for (int i = 0; i < kRuns; ++i) {
    // The quotes keep program and core paths with spaces as single arguments of the shell command.
    FILE* child = popen(("'" + std::string(argv[0]) + "' '" + argv[1] + "' --close-once " +
                         std::to_string(tunnel_port) + " x").c_str(), "r");
    char buf[64] = {0};
    // pclose waits for the child, so the runs do not overlap, and a non-zero exit status rejects
    // the run.
    if (child == nullptr || !fgets(buf, sizeof buf, child) || pclose(child) != 0) {
      std::fprintf(stderr, "close run failed\n");
      return 1;
    }
    closes.push_back(std::stod(buf));
  }
  std::printf("connect    median %.0f ms (min %.0f, max %.0f)\n", median(connects),
              *std::min_element(connects.begin(), connects.end()), *std::max_element(connects.begin(), connects.end()));
  std::printf("disconnect median %.0f ms (min %.0f, max %.0f)\n", median(disconnects),
              *std::min_element(disconnects.begin(), disconnects.end()),
              *std::max_element(disconnects.begin(), disconnects.end()));
  std::printf("close      median %.0f ms (min %.0f, max %.0f)\n", median(closes),
              *std::min_element(closes.begin(), closes.end()), *std::max_element(closes.begin(), closes.end()));
  return 0;
}
