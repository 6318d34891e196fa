#pragma once
// A GoogleTest suite whose tests share one fake back end, listening on 127.0.0.1, 127.0.0.2 and
// 127.0.0.3 (one port) with the configuration Suite::config() returns:
//   class MyTest : public BackendSuite<MyTest> { public: static nlohmann::json config(); ... };
#include <gtest/gtest.h>

#include <string>

#include "encrypted_http/testing/peers.h"

namespace encrypted_http::testing {

template <class Suite>
class BackendSuite : public ::testing::Test {
 protected:
  static void SetUpTestSuite() {
    backend_ = new FakeBackend(shared_certdir(), Suite::config(), {"127.0.0.1", "127.0.0.2", "127.0.0.3"});
  }
  static void TearDownTestSuite() {
    delete backend_;
    backend_ = nullptr;
  }
  // "https://host:port" of the shared back end.
  static std::string origin(const std::string& host) {
    return "https://" + host + ":" + std::to_string(backend_->port());
  }

  static inline FakeBackend* backend_ = nullptr;
};

}  // namespace encrypted_http::testing
