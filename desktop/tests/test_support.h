#pragma once
// Small doubles for the desktop tests: a reply sink that records the envelope, a shell whose
// services are inert.
#include <chrono>
#include <future>
#include <memory>
#include <string>

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "platform/call.h"
#include "platform/opener.h"
#include "platform/shell.h"

namespace testing_support {

// Holds the envelope that a responder sends.
class Reply {
 public:
  platform::Responder MakeResponder() {
    return platform::Responder(std::make_unique<Sink>(promise_));
  }
  // The envelope, parsed; waits a bounded time for an asynchronous answer.
  nlohmann::json Get() {
    auto future = promise_->get_future();
    if (future.wait_for(std::chrono::seconds(20)) != std::future_status::ready) {
      return {{"timeout", true}};
    }
    return nlohmann::json::parse(future.get());
  }

 private:
  struct Sink : platform::ReplySink {
    explicit Sink(std::shared_ptr<std::promise<std::string>> p) : promise(std::move(p)) {}
    void Send(std::string envelope) override { promise->set_value(std::move(envelope)); }
    std::shared_ptr<std::promise<std::string>> promise;
  };
  std::shared_ptr<std::promise<std::string>> promise_ = std::make_shared<std::promise<std::string>>();
};

// A call of `name` with the argument object text `args`, answering into `reply`.
inline platform::Call MakeCall(std::string name, const std::string& args, Reply& reply,
                               platform::Shell& shell) {
  auto parsed = platform::Args::Parse(args);
  EXPECT_TRUE(parsed.has_value()) << args;
  return platform::Call{std::move(name), parsed ? std::move(*parsed) : platform::Args(),
                        reply.MakeResponder(), &shell};
}

inline nlohmann::json Ok(nlohmann::json value) { return {{"ok", true}, {"value", std::move(value)}}; }
inline nlohmann::json Err(std::string text) { return {{"ok", false}, {"error", std::move(text)}}; }
// `j` without its member `key`: a reply or argument that lacks one member.
inline nlohmann::json Without(nlohmann::json j, const std::string& key) {
  j.erase(key);
  return j;
}

class FakeShell : public platform::Shell {
 public:
  platform::ClipboardRead ReadClipboardText() override { return clipboard; }
  std::filesystem::path ResourceDir() const override { return resource_dir; }
  // The real opener with its allow-list; the launcher records, or fails with launch_error.
  std::optional<std::string> OpenUrl(std::string_view url) override { return opener_.Open(url); }
  std::optional<std::string> MachineId() const override { return "0123456789abcdef"; }
  void EvaluateScript(std::string, std::function<void(std::string)> done) override { done("null"); }

  platform::ClipboardRead clipboard{platform::ClipboardRead::Status::kNoText, {}, "empty clipboard"};
  std::vector<std::string> opened;
  std::filesystem::path resource_dir = "/nonexistent";
  std::optional<std::string> launch_error;

 private:
  platform::Opener opener_{[this](const std::string& url) -> std::optional<std::string> {
    if (launch_error) return launch_error;
    opened.push_back(url);
    return std::nullopt;
  }};
};

}  // namespace testing_support
