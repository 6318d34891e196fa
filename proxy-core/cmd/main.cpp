// tavro-client-darwin: the proxy core. Serves the control API on 127.0.0.1 until SIGINT or
// SIGTERM.
#include <unistd.h>

#include <csignal>
#include <cstdio>
#include <string>
#include <thread>
#include <vector>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/signal_set.hpp>
#include <boost/asio/use_awaitable.hpp>

#include "cmd/api.h"
#include "cmd/cli.h"
#include "cmd/http_server.h"
#include "deploy/settings.h"
#include "pkg/strfmt/sprintf.h"

namespace asio = boost::asio;

namespace {

// Flushes on every call because _exit in the shutdown path does not write out stdio buffers;
// without it the last messages could be lost when stdout is a pipe.
void print(const std::string& s, std::FILE* to = stdout) {
  std::fwrite(s.data(), 1, s.size(), to);
  std::fflush(to);
}

std::string endpointList(std::int64_t port) {
  struct Endpoint { const char* method; const char* path; const char* what; };
  static constexpr Endpoint kEndpoints[] = {
      {"GET", "/api/v1/health", "健康检查"},
      {"POST", "/api/v1/client/start", "启动Tavro客户端"},
      {"POST", "/api/v1/client/stop", "停止Tavro客户端"},
      {"POST", "/api/v1/client/restart", "重启Tavro客户端"},
      {"GET", "/api/v1/client/status", "获取客户端状态"},
      {"GET", "/api/v1/client/config", "获取当前运行的客户端配置"},
      {"POST", "/api/v1/client/ping", "测试当前客户端延迟"},
      {"POST", "/api/v1/speed/test", "单节点测速"},
      {"POST", "/api/v1/speed/batch", "多节点测速"},
      {"GET", "/api/v1/speed/results", "获取所有测速结果"},
      {"GET", "/api/v1/speed/fastest", "获取最快的服务器"},
  };
  std::string out = strfmt::Sprintf("Tavro API 服务器正在运行在 http://localhost:%d\n", port);
  out += "可用的端点:\n";
  for (const Endpoint& e : kEndpoints) {
    char line[256];
    // Padding counts bytes, so the multi-byte description comes last, where it cannot shift a
    // column; the 14-byte /api/v1/health gets 10 spaces.
    std::snprintf(line, sizeof line, "  - %-4s %-24s- %s\n", e.method, e.path, e.what);
    out += line;
  }
  out += "\n按 Ctrl+C 停止...\n";
  return out;
}

// Test builds point the default probe at a loopback server of their own.
#ifdef ORV_TEST_PROBE_URL
constexpr std::string_view kDefaultProbeUrl = ORV_TEST_PROBE_URL;
#else
constexpr std::string_view kDefaultProbeUrl = deploy::kProbeUrl;
#endif

// hardware_concurrency may return 0 when the count is unknown; that gives 2 threads, while 4 stays
// 4 and 16 is cut to 8.
unsigned ioThreads() {
  const unsigned n = std::thread::hardware_concurrency();
  return n < 2 ? 2 : (n > 8 ? 8 : n);
}

}  // namespace

int main(int argc, char** argv) {
  cmd::Options opts;
  std::string message;
  switch (cmd::ParseCommandLine(std::vector<std::string>(argv + 1, argv + argc), opts, message)) {
    case cmd::ParseOutcome::kHelp:
      print(message, stderr);
      return 0;
    case cmd::ParseOutcome::kError:
      print(message, stderr);
      return 2;
    case cmd::ParseOutcome::kRun:
      break;
  }
  // Writing to a pipe or socket whose reader has gone then returns an error instead of killing the
  // process.
  std::signal(SIGPIPE, SIG_IGN);

  print(strfmt::Sprintf("启动 Tavro API 服务器在端口 %d...\n", opts.port));

  asio::io_context io;
  cmd::Api api(io, cmd::ApiSettings{opts.port, std::string(kDefaultProbeUrl)});
  cmd::HttpServer server(io, api);

  // From here on both signals are queued for the io_context rather than ending the process, so a
  // second Ctrl+C during Shutdown does not cut it short.
  asio::signal_set signals(io, SIGINT, SIGTERM);
  asio::co_spawn(io, [&]() -> asio::awaitable<void> {
    co_await signals.async_wait(asio::use_awaitable);
    print("\n正在停止 API 服务器...\n");
    co_await api.Shutdown();
    print("API 服务器已停止\n");
    // Requests still in progress are not waited for.
    ::_exit(0);
  }, asio::detached);

  print(endpointList(opts.port));
  // Must come before Serve, whose accept loop uses the acceptor that this call creates.
  if (errs::Error err = server.Listen(opts.port)) {
    print(strfmt::Sprintf("启动 HTTP 服务器失败: %v\n", err.Text()), stderr);
    return 1;
  }
  server.Serve();

  std::vector<std::thread> pool;
  // Keeps io.run from returning in the threads below at moments when no work is pending.
  auto work = asio::make_work_guard(io);
  // Counts from 1 because the main thread runs io as well: with ioThreads() at 8, seven threads
  // are added here.
  for (unsigned i = 1; i < ioThreads(); ++i) pool.emplace_back([&] { io.run(); });
  io.run();
  for (auto& t : pool) t.join();
  return 0;
}
