#pragma once
// The command dispatcher: matches a page call's name against the command table and runs the
// command's body, at once on the calling (main) thread or as a task on the worker pool. Each
// body reads its arguments through the readers named in its table entry, in the entry's order;
// the first that cannot be read rejects the call before the body runs.
#include <exception>
#include <functional>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <tuple>
#include <type_traits>
#include <vector>

#include <nlohmann/json.hpp>

#include "lib/args.h"
#include "lib/worker_pool.h"
#include "platform/call.h"
#include "platform/shell.h"

namespace lib {

// A body's answer: a JSON value, or an error text.
class Outcome {
 public:
  Outcome(nlohmann::json value) : value_(std::move(value)) {}  // NOLINT: bodies return values
  static Outcome Error(std::string text) {
    Outcome o(nullptr);
    o.error_ = std::move(text);
    o.failed_ = true;
    return o;
  }
  bool ok() const { return !failed_; }
  const nlohmann::json& value() const { return value_; }
  const std::string& error() const { return error_; }

 private:
  nlohmann::json value_;
  std::string error_;
  bool failed_ = false;
};

enum class Mode { kSync, kAsync };

struct KeyInfo {
  std::string_view key;
  std::string_view reader;
};

struct Command {
  std::string_view name;
  Mode mode;
  std::vector<KeyInfo> keys;  // in reading order
  // Reads the arguments, runs the body and answers. Empty while the body has not landed.
  std::function<void(platform::Call&)> run;
};

// Marks a table entry whose body has not landed: the name is refused as not found, and no
// argument is read.
struct NoBody {};
inline constexpr NoBody kNoBody{};

namespace internal {

template <class Body, class... Keys>
void RunBody(std::string_view name, const Body& body, platform::Call& call, const Keys&... keys) {
  using Values = std::tuple<typename Keys::Value...>;
  try {
    std::string_view reading;
    [[maybe_unused]] auto read = [&](const auto& key) {
      reading = key.key;
      return key.Read(call.args, name);
    };
    std::optional<Values> values;
    try {
      // A braced list is evaluated left to right: the keys are read in the table's order.
      values.emplace(Values{read(keys)...});
    } catch (const std::exception& e) {
      return call.responder.Reject(InvalidArgsText(reading, name, e.what()));
    }
    Outcome outcome = std::apply(
        [&](auto&&... v) { return Outcome(body(*call.shell, std::move(v)...)); },
        std::move(*values));
    if (outcome.ok()) {
      call.responder.Resolve(outcome.value());
    } else {
      call.responder.Reject(outcome.error());
    }
  } catch (const std::exception& e) {
    call.responder.Reject(e.what());
  }
}

template <class Body, class... Keys>
Command Make(std::string_view name, Mode mode, Body body, Keys... keys) {
  Command c{name, mode, {KeyInfo{keys.key, Keys::kReader}...}, {}};
  if constexpr (!std::is_same_v<Body, NoBody>) {
    static_assert(std::is_invocable_v<const Body&, platform::Shell&, typename Keys::Value...>,
                  "the body does not take the values of its argument keys");
    c.run = [name, body, keys...](platform::Call& call) { RunBody(name, body, call, keys...); };
  }
  return c;
}

}  // namespace internal

// A table entry: the body is called as body(shell, value of each key...) and returns an Outcome
// (or a JSON value); an exception it throws becomes its error text.
template <class Body, class... Keys>
Command Sync(std::string_view name, Body body, Keys... keys) {
  return internal::Make(name, Mode::kSync, std::move(body), keys...);
}
template <class Body, class... Keys>
Command Async(std::string_view name, Body body, Keys... keys) {
  return internal::Make(name, Mode::kAsync, std::move(body), keys...);
}

class Dispatcher {
 public:
  using Submit = std::function<void(Task)>;
  Dispatcher(std::span<const Command> table, Submit submit);

  // The shell's invoke handler. True when the call was taken over (answered, or handed to a
  // task); false for a name without a body, leaving the call to the shell.
  bool operator()(platform::Call& call) const;

  // Exact, allocation-free match: the name's length picks the candidates, then bytes compare.
  const Command* Match(std::string_view name) const;

 private:
  std::vector<std::vector<const Command*>> by_length_;
  Submit submit_;
};

}  // namespace lib
