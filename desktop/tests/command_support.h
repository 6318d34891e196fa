#pragma once
// A page call through the application's own command table, run on the calling thread.
#include <string>

#include <nlohmann/json.hpp>

#include "lib/commands.h"
#include "lib/dispatcher.h"
#include "test_support.h"

namespace testing_support {

// The envelope the page receives, or {"unregistered": name}.
inline nlohmann::json Invoke(platform::Shell& shell, const std::string& name,
                             const nlohmann::json& args = nlohmann::json::object()) {
  static const lib::Dispatcher dispatcher(lib::CommandTable(), [](lib::Task t) { t(); });
  Reply reply;
  auto parsed = platform::Args::Parse(args.dump());
  platform::Call call{name, parsed ? std::move(*parsed) : platform::Args(), reply.MakeResponder(), &shell};
  if (!dispatcher(call)) return {{"unregistered", name}};
  return reply.Get();
}

// A shell whose resource folder is `dir`.
inline FakeShell ShellIn(const std::string& dir) {
  FakeShell shell;
  shell.resource_dir = dir;
  return shell;
}

}  // namespace testing_support
