/*
 * Finds a page call's command by name and runs it at once or as a pool task. The constructor sorts
 * the table into buckets by name length, and Match searches just one of them. The buckets point
 * into the table, which must outlive the dispatcher.
 */
#include "lib/dispatcher.h"

namespace lib {

Dispatcher::Dispatcher(std::span<const Command> table, Submit submit) : submit_(std::move(submit)) {
  for (const Command& c : table) {
    // A name of 12 bytes needs index 12, hence 13 buckets.
    if (c.name.size() >= by_length_.size()) by_length_.resize(c.name.size() + 1);
    by_length_[c.name.size()].push_back(&c);
  }
}

const Command* Dispatcher::Match(std::string_view name) const {
  if (name.size() >= by_length_.size()) return nullptr;
  for (const Command* c : by_length_[name.size()]) {
    if (c->name == name) return c;
  }
  return nullptr;
}

namespace {

// An asynchronous call as a pool task: run, or refused with the pool's reason.
struct CallTask {
  const Command* command;
  platform::Call call;
  void operator()() { command->run(call); }
  void Refuse(std::string_view why) { call.responder.Reject(why); }
};

}  // namespace

bool Dispatcher::operator()(platform::Call& call) const {
  const Command* command = Match(call.name);
  if (command == nullptr || !command->run) return false;
  if (command->mode == Mode::kSync) {
    command->run(call);
  } else {
    // The call moves into the task, which answers it through run or Refuse; it must not be used
    // here afterwards.
    submit_(Task(CallTask{command, std::move(call)}));
  }
  return true;
}

}  // namespace lib
