// Costs of the system-proxy path: one awaited tool run (posix_spawn, pipes, reap) and a set plus
// restore of the Linux variant on the real gsettings, against a key file in a private home.
#include <benchmark/benchmark.h>
#include <stdlib.h>

#include <filesystem>
#include <string>

#include "process/runner.h"
#include "proxy_manager/linux_proxy.h"
#include "proxy_manager/proxy_manager.h"

namespace {

void BM_TrivialToolRun(benchmark::State& state) {
  process::PosixRunner runner;
  for (auto _ : state) {
    auto r = runner.run({"/bin/true", {}});
    if (!r.ok() || !r->success()) state.SkipWithError("/bin/true failed");
  }
}
BENCHMARK(BM_TrivialToolRun)->Unit(benchmark::kMicrosecond);

void BM_GsettingsSetAndRestore(benchmark::State& state) {
  char tmpl[] = "/tmp/orv-bench-XXXXXX";
  const std::string home = mkdtemp(tmpl);
  setenv("GSETTINGS_BACKEND", "keyfile", 1);
  setenv("HOME", home.c_str(), 1);
  setenv("XDG_CONFIG_HOME", (home + "/config").c_str(), 1);
  unsetenv("DBUS_SESSION_BUS_ADDRESS");
  proxy_manager::ProxyManager manager(std::make_unique<proxy_manager::linux_desktop::LinuxProxy>(
      proxy_manager::linux_desktop::Tools{}, process::default_runner(),
      [](const std::string&) {}));
  for (auto _ : state) {
    if (!manager.set_system_proxy("127.0.0.1", 5080).ok() || !manager.cleanup().ok()) {
      state.SkipWithError("set or clean-up failed");
      break;
    }
  }
  std::filesystem::remove_all(home);
}
BENCHMARK(BM_GsettingsSetAndRestore)->Unit(benchmark::kMillisecond);

}  // namespace

BENCHMARK_MAIN();
