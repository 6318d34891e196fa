#pragma once
// Commands run as the page runs them, through the dispatcher over the application's table with
// its worker pool, against the fake back end of testing/. The deployment points the process-wide
// clients at the back end by a loopback literal with the test key; its resolver is a loopback
// literal too, so nothing reaches a public address.
//   class MyTest : public CommandSuite<MyTest> { public: static nlohmann::json config(); };
#include <gtest/gtest.h>

#include <algorithm>
#include <cctype>
#include <chrono>
#include <memory>
#include <string>
#include <thread>

#include <nlohmann/json.hpp>

#include "encrypted_http/deployment.h"
#include "encrypted_http/testing/backend_suite.h"
#include "jsonrpc_client/jsonrpc_client.h"
#include "lib/commands.h"
#include "lib/dispatcher.h"
#include "lib/worker_pool.h"
#include "test_support.h"

namespace testing_support {

// Runs commands on a worker pool of its own, through the dispatcher over CommandTable().
class CommandRunner {
 public:
  // A command started on the pool; Get() waits for its envelope.
  std::unique_ptr<Reply> Start(const std::string& name, const std::string& args = "{}") {
    auto reply = std::make_unique<Reply>();
    platform::Call call = MakeCall(name, args, *reply, shell_);
    EXPECT_TRUE(dispatcher_(call)) << name << " has no body";
    return reply;
  }
  nlohmann::json Invoke(const std::string& name, const std::string& args = "{}") {
    return Start(name, args)->Get();
  }
  nlohmann::json Invoke(const std::string& name, const char* args) { return Invoke(name, std::string(args)); }
  nlohmann::json Invoke(const std::string& name, const nlohmann::json& args) { return Invoke(name, args.dump()); }

 protected:
  FakeShell shell_;

 private:
  lib::WorkerPool pool_;
  lib::Dispatcher dispatcher_{lib::CommandTable(), [this](lib::Task t) { pool_.Submit(std::move(t)); }};
};

template <class Suite>
class CommandSuite : public encrypted_http::testing::BackendSuite<Suite>, public CommandRunner {
  using Base = encrypted_http::testing::BackendSuite<Suite>;

 protected:
  static void SetUpTestSuite() {
    Base::SetUpTestSuite();
    auto d = encrypted_http::deployment();
    d.backend_base_url = Base::origin("127.0.0.1");
    d.doh_host = "127.0.0.1:9";
    encrypted_http::testing::override_deployment(d);
  }

  // The fake back end's rpc cases, with the test key.
  static void Script(const nlohmann::json& rpc) {
    Base::backend_->set_config({{"key", encrypted_http::testing::shared_key_text()}, {"rpc", rpc}});
  }
  static nlohmann::json Next() { return Base::backend_->next_request(); }
  static nlohmann::json Error(int code, const std::string& message) {
    return {{"error", {{"code", code}, {"message", message}}}};
  }

  // Waits (bounded) until `n` commands queue behind the holder of the shared client's lock.
  static bool WaitForQueue(size_t n) {
    auto rpc = jsonrpc_client::JSONRPC_CLIENT();
    if (!rpc) return false;
    for (int i = 0; i < 1000; ++i) {
      if ((*rpc)->waiting() == n) return true;
      std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }
    return false;
  }
};

// The value of a logged request's header, case-insensitively, or null when it was not sent.
inline nlohmann::json Header(const nlohmann::json& logged, const std::string& name) {
  for (const auto& h : logged["headers"]) {
    const std::string k = h[0];
    if (k.size() == name.size() &&
        std::equal(k.begin(), k.end(), name.begin(), [](char a, char b) { return std::tolower(a) == std::tolower(b); })) {
      return h[1];
    }
  }
  return nullptr;
}

// A logged request's parameter object as it was sent: its text, so 30.0 and 30 differ.
inline std::string SentParams(const nlohmann::json& logged) {
  return nlohmann::json::parse(logged["plaintext"].get<std::string>())["params"].dump();
}

}  // namespace testing_support
