// The command dispatcher: the command surface, exact name matching, arguments read in the
// table's order with the shell's texts, where bodies run, and what the page receives.
#include <gtest/gtest.h>

#include <atomic>
#include <condition_variable>
#include <map>
#include <mutex>
#include <set>
#include <thread>

#include "lib/commands.h"
#include "lib/dispatcher.h"
#include "lib/window_events.h"
#include "lib/worker_pool.h"
#include "test_support.h"
#include "thread_refusal.h"

namespace {

using lib::Mode;
using testing_support::Err;
using testing_support::MakeCall;
using testing_support::Ok;
using testing_support::Reply;

// Checks the path of a page call: the dispatcher matches its name in a command table, reads the
// arguments in the order of the entry's keys, runs the body on the calling thread or as a
// submitted task, and answers through the call's responder. The first tests compare the real table
// with the rows kept here; later ones use small tables of their own to pin argument errors,
// concurrency, worker pool growth and shutdown, and the last covers window events. Replies are
// read with Get(), which waits for the envelope.
struct Row {
  const char* name;
  Mode mode;
  std::vector<std::pair<std::string, std::string>> keys;  // key, reader
};

// Names of the argument readers, compared as text with the reader of a table entry's key.
const std::string kRecord = "record", kText = "text", kOptText = "optional text";

// The command surface as the page and the bodies know it, written out independently.
const std::vector<Row>& Surface() {
  // The order of keys within a row matters, because arguments are read in that order:
  // register_device reads params before jwtToken. A command added to the table, or one whose mode
  // or keys change, needs the same change here.
  static const std::vector<Row> rows{
      {"greet", Mode::kSync, {{"name", kText}}},
      {"login", Mode::kAsync, {{"params", kRecord}}},
      {"register", Mode::kAsync, {{"params", kRecord}}},
      {"open_url", Mode::kAsync, {{"url", kText}}},
      {"bind_email", Mode::kAsync, {{"params", kRecord}}},
      {"vpn_status", Mode::kAsync, {}},
      {"speed_test", Mode::kAsync, {{"params", kRecord}}},
      {"set_server", Mode::kAsync, {{"params", kRecord}}},
      {"track_event", Mode::kAsync, {{"params", kRecord}}},
      {"vpn_connect", Mode::kAsync, {{"params", kRecord}}},
      {"get_app_info", Mode::kAsync, {}},
      {"get_packages", Mode::kAsync, {}},
      {"get_user_info", Mode::kAsync, {{"jwtToken", kOptText}}},
      {"check_version", Mode::kAsync, {{"params", kRecord}}},
      {"set_jwt_token", Mode::kAsync, {{"token", kOptText}}},
      {"speed_fastest", Mode::kAsync, {}},
      {"guest_register", Mode::kAsync, {{"params", kRecord}}},
      {"get_app_config", Mode::kAsync, {{"category", kOptText}}},
      {"vpn_disconnect", Mode::kAsync, {}},
      {"register_device", Mode::kAsync, {{"params", kRecord}, {"jwtToken", kOptText}}},
      {"cleanup_on_exit", Mode::kAsync, {}},
      {"validate_coupon", Mode::kAsync, {{"params", kRecord}}},
      {"submit_feedback", Mode::kAsync, {{"params", kRecord}}},
      {"speed_test_batch", Mode::kAsync, {{"params", kRecord}}},
      {"get_my_feedbacks", Mode::kAsync, {{"params", kRecord}}},
      {"check_proxy_status", Mode::kAsync, {}},
      {"encrypted_http_get", Mode::kAsync, {{"params", kRecord}}},
      {"get_current_server", Mode::kAsync, {}},
      {"report_sales_event", Mode::kAsync, {{"inviteCode", kText}, {"eventType", kText}}},
      {"get_my_invitations", Mode::kAsync, {{"params", kRecord}}},
      {"bind_sales_channel", Mode::kAsync, {{"params", kRecord}}},
      {"encrypted_http_post", Mode::kAsync, {{"params", kRecord}}},
      {"get_node_information", Mode::kAsync, {{"area", kOptText}, {"jwtToken", kOptText}}},
      {"create_payment_order", Mode::kAsync, {{"params", kRecord}}},
      {"get_verification_code", Mode::kAsync, {}},
      {"send_email_verification", Mode::kAsync, {{"params", kRecord}}},
      {"create_payment_checkout", Mode::kAsync, {{"params", kRecord}}},
      {"get_user_payment_orders", Mode::kAsync, {{"params", kRecord}}},
      {"get_payment_order_status", Mode::kAsync, {{"paymentOrderId", kText}}},
      {"get_all_nodes_information", Mode::kAsync, {{"area", kOptText}, {"jwtToken", kOptText}}},
      {"read_channel_from_clipboard", Mode::kSync, {}},
      {"get_enabled_payment_platforms", Mode::kAsync, {}},
      {"fetch_domain_items_and_speedtest", Mode::kAsync, {{"domain", kText}}},
  };
  return rows;
}

// Runs tasks inline, so that a test can also see that a task was made.
struct InlineSubmit {
  // The count lives in the test and is reached by pointer, so copies of this functor share it and
  // the const call operator can still raise it.
  int* tasks;
  void operator()(lib::Task t) const {
    // Counted before the task runs, so the count stands even while the body is running.
    ++*tasks;
    t();
  }
};

// Compares in both directions: the loop finds missing or changed commands, and the set comparison
// after it finds commands the table has beyond the rows.
TEST(CommandTable, HoldsTheCommandSurfaceExactly) {
  // The submitter drops its tasks; Match() alone is used here, so no body runs.
  lib::Dispatcher d(lib::CommandTable(), [](lib::Task) {});
  std::set<std::string> expected;
  for (const Row& row : Surface()) {
    SCOPED_TRACE(row.name);
    expected.insert(row.name);
    const lib::Command* c = d.Match(row.name);
    ASSERT_NE(c, nullptr);
    EXPECT_EQ(c->name, row.name);
    EXPECT_EQ(c->mode, row.mode);
    // Collected as a list and not as a set, so keys in a different order fail the comparison.
    std::vector<std::pair<std::string, std::string>> keys;
    for (const auto& k : c->keys) keys.emplace_back(k.key, k.reader);
    EXPECT_EQ(keys, row.keys);
  }
  std::set<std::string> actual;
  for (const auto& c : lib::CommandTable()) actual.emplace(c.name);
  EXPECT_EQ(actual, expected);
}

// Neither case, surrounding space, a prefix nor an added letter may match. An unmatched name must
// leave the call untouched.
TEST(CommandTable, NameMatchingIsExact) {
  lib::Dispatcher d(lib::CommandTable(), [](lib::Task) {});
  // Several names keep the length of a real command and differ in one character, so a match by
  // length or by part of the name would show. The explicit size 6 keeps the zero byte after
  // "login", which a plain C string would lose.
  const std::string near_misses[] = {
      "Greet",
      "greet ",
      " greet",
      "vpn-status",
      "VPN_STATUS",
      "vpn_statu",
      "vpn_statuss",
      "login\n",
      std::string("login\0", 6),
      "abcdefghijklm",  // 13 letters like get_user_info, check_version, set_jwt_token
      "get_user_infO",
      "speed_test_batc",
      "fetch_domain_items_and_speedtes",
      "fetch_domain_items_and_speedtestt",
      "",
      "plugin:greet",
      "opener.open_url",
  };
  for (const auto& name : near_misses) {
    SCOPED_TRACE(name);
    EXPECT_EQ(d.Match(name), nullptr);
    testing_support::FakeShell shell;
    Reply reply;
    int tasks = 0;
    // A second dispatcher that would run tasks, so a call taken by mistake shows in the task
    // count.
    lib::Dispatcher inline_d(lib::CommandTable(), InlineSubmit{&tasks});
    platform::Call call = MakeCall(name, "{}", reply, shell);
    EXPECT_FALSE(inline_d(call));
    // The responder is still unused, so whoever handles the name next can answer the call.
    EXPECT_FALSE(call.responder.answered());
    EXPECT_EQ(tasks, 0);
  }
}

// Synchronous commands bypass the submitter: the body runs and the reply is given inside the
// dispatcher's call, with failures to read an argument reported the same way.
TEST(Greet, AnswersOnTheCallingThreadBeforeDispatchReturns) {
  struct Case {
    const char* args;
    nlohmann::json envelope;
  };
  // An empty name is a valid text, while a missing key and a null give different errors. "Name"
  // counts as missing because keys are matched by case.
  const Case cases[] = {
      {R"({"name":"abc"})", Ok("Hello, abc! This greeting comes from the application's native core.")},
      {R"({"name":""})", Ok("Hello, ! This greeting comes from the application's native core.")},
      {R"({})", Err("invalid args `name` for command `greet`: command greet missing required key name")},
      {R"({"name":null})", Err("invalid args `name` for command `greet`: invalid type: null, expected a string")},
      {R"({"name":5})", Err("invalid args `name` for command `greet`: invalid type: integer `5`, expected a string")},
      {R"({"Name":"abc"})", Err("invalid args `name` for command `greet`: command greet missing required key name")},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.args);
    testing_support::FakeShell shell;
    int tasks = 0;
    lib::Dispatcher d(lib::CommandTable(), InlineSubmit{&tasks});
    Reply reply;
    platform::Call call = MakeCall("greet", c.args, reply, shell);
    ASSERT_TRUE(d(call));
    // Zero tasks shows that the body was not handed to the submitter.
    EXPECT_EQ(tasks, 0);
    EXPECT_EQ(reply.Get(), c.envelope);
  }
}

// A record for the tests, read by the typed record reader like every argument record.
struct CountRecord {
  int64_t n = 0;
};

// Two records of one layout, one read as a JSON value (the default) and one in text order.
struct Pair {
  // The initial values are what a body sees when the page leaves a field out, since all three
  // fields are declared as defaulted.
  int64_t a = 0;
  std::string z;
  std::vector<CountRecord> list;
};
// Two distinct types over the same members, so that each can have its own Schema.
struct ValuePair : Pair {};
struct TextPair : Pair {};

// The field list shared by both pairs. The members are inherited, so &P::a has the type of a
// pointer to a member of Pair; the casts turn it into one of P. The tuple order is also the order
// for a record given as an array: [5,"s",[[4]]] fills a, then z, then list.
template <class P>
constexpr auto kPairFields = std::make_tuple(
    records::defaulted("a", static_cast<int64_t P::*>(&P::a)),
    records::defaulted("z", static_cast<std::string P::*>(&P::z)),
    records::defaulted("list", static_cast<std::vector<CountRecord> P::*>(&P::list)));

}  // namespace

// The Schema specializations have to stand in a namespace that encloses records, so the unnamed
// namespace is closed before them and opened again after.
template <>
struct records::Schema<CountRecord> {
  // Shows up in error texts, as in "expected struct CountRecord".
  static constexpr std::string_view kName = "CountRecord";
  // Without n the record is refused with "missing field `n`"; there is no fallback to the initial
  // 0.
  static constexpr auto kFields = std::make_tuple(records::required("n", &CountRecord::n));
};
template <>
struct records::Schema<ValuePair> {
  static constexpr std::string_view kName = "ValuePair";
  static constexpr auto kFields = kPairFields<ValuePair>;
};
template <>
struct records::Schema<TextPair> {
  static constexpr std::string_view kName = "TextPair";
  static constexpr auto kFields = kPairFields<TextPair>;
  // This is the one difference from ValuePair: members are read in the order of the text, and a
  // known key given twice is an error.
  static constexpr records::Duplicates kDuplicates = records::Duplicates::kKept;
};

namespace {

// Holds a table with one entry per situation and runs a call through it with tasks executed
// inline. runs_ counts the runs of the "multi" body, so a test can tell a refused call from one
// that reached it.
class ArgumentOrder : public ::testing::Test {
 protected:
  ArgumentOrder() {
    // The readers listed after the body line up with its parameters after the shell. The record
    // has no key of its own here; it is read from "params".
    table_.push_back(lib::Async(
        "multi",
        [this](platform::Shell&, std::string a, std::optional<std::string> b, CountRecord r,
               std::string d) -> lib::Outcome {
          ++runs_;
          return nlohmann::json{{"a", a}, {"b", b ? *b : "absent"}, {"n", r.n}, {"d", d}};
        },
        lib::Text{"a"}, lib::OptText{"b"}, lib::Record<CountRecord>{}, lib::Text{"d"}));
    // Returns null for an absent token, so a test can tell absent from given.
    table_.push_back(lib::Async("token", [](platform::Shell&, std::optional<std::string> t) {
      return t ? nlohmann::json(*t) : nlohmann::json(nullptr);
    }, lib::OptText{"jwtToken"}));
    table_.push_back(lib::Async("failing", [](platform::Shell&) -> lib::Outcome {
      return lib::Outcome::Error("获取用户信息失败: UNAUTHORIZED");
    }));
    table_.push_back(lib::Async("throwing", [](platform::Shell&) -> lib::Outcome {
      throw std::runtime_error("body broke");
    }));
    // A table entry that has a name and keys but no body; the dispatcher does not take calls to
    // it.
    table_.push_back(lib::Async("unfilled", lib::kNoBody, lib::Text{"x"}));
  }

  // Runs one call to its end. Tasks run inline, so the reply is there once the dispatcher returns.
  // A call that is not taken yields a marker object instead, since waiting for its envelope would
  // be pointless.
  nlohmann::json Call(const std::string& name, const std::string& args, bool* taken = nullptr) {
    int tasks = 0;
    lib::Dispatcher d(table_, InlineSubmit{&tasks});
    Reply reply;
    platform::Call call = MakeCall(name, args, reply, shell_);
    bool was_taken = d(call);
    if (taken) *taken = was_taken;
    if (!was_taken) return {{"not taken", true}};
    // Holds for calls with unreadable arguments too: they also go through one task.
    EXPECT_EQ(tasks, 1) << "asynchronous bodies run as tasks";
    return reply.Get();
  }

  testing_support::FakeShell shell_;
  std::vector<lib::Command> table_;
  int runs_ = 0;
};

// Reading stops at the first bad key in table order, whatever the order in the page's text.
TEST_F(ArgumentOrder, FirstUnreadableKeyInTableOrderIsReportedAndTheBodyDoesNotRun) {
  struct Case {
    const char* args;
    const char* error;
  };
  // In {"d":5} both a and d are wrong, and a is reported because it is read first. A null is
  // accepted for the optional b but refused for the record, with a text that differs from that of
  // a missing params. A key given twice at the top level is refused too.
  const Case cases[] = {
      {R"({"d":5})", "invalid args `a` for command `multi`: command multi missing required key a"},
      {R"({"a":1,"b":2})", "invalid args `a` for command `multi`: invalid type: integer `1`, expected a string"},
      {R"({"a":"x","b":true})", "invalid args `b` for command `multi`: invalid type: boolean `true`, expected a string"},
      {R"({"a":"x","b":[1]})", "invalid args `b` for command `multi`: invalid type: sequence, expected a string"},
      {R"({"a":"x","b":null,"d":{}})", "invalid args `params` for command `multi`: command multi missing required key params"},
      {R"({"a":"x","params":"n"})", "invalid args `params` for command `multi`: invalid type: string \"n\", expected struct CountRecord"},
      {R"({"a":"x","params":{}})", "invalid args `params` for command `multi`: missing field `n`"},
      {R"({"a":"x","params":null})", "invalid args `params` for command `multi`: invalid type: null, expected struct CountRecord"},
      {R"({"a":"x","params":{"n":1}})", "invalid args `d` for command `multi`: command multi missing required key d"},
      {R"({"a":"x","params":{"n":1},"d":{"k":1}})", "invalid args `d` for command `multi`: invalid type: map, expected a string"},
      {R"({"a":"x","a":"y","params":{"n":1},"d":""})", "invalid args `a` for command `multi`: duplicate field `a`"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.args);
    EXPECT_EQ(Call("multi", c.args), Err(c.error));
  }
  EXPECT_EQ(runs_, 0);
}

// A record is read as a JSON value (members in byte order of their keys, the last of duplicates
// wins) unless it asks for text order, which also refuses a key given twice, nested ones included.
TEST(RecordArgs, EachRecordIsReadInItsOwnMode) {
  std::vector<lib::Command> table;
  // Takes the common base, so the same body serves both records and differences in the answers
  // come from reading alone.
  auto answer = [](platform::Shell&, const Pair& p) -> lib::Outcome {
    nlohmann::json list = nlohmann::json::array();
    for (const auto& c : p.list) list.push_back(c.n);
    return nlohmann::json{{"a", p.a}, {"z", p.z}, {"list", list}};
  };
  table.push_back(lib::Async("value", answer, lib::Record<ValuePair>{}));
  table.push_back(lib::Async("text", answer, lib::Record<TextPair>{}));
  int tasks = 0;
  lib::Dispatcher d(table, InlineSubmit{&tasks});
  testing_support::FakeShell shell;
  auto call = [&](const char* name, const std::string& params) {
    Reply reply;
    platform::Call c = MakeCall(name, R"({"params":)" + params + "}", reply, shell);
    EXPECT_TRUE(d(c));
    return reply.Get();
  };
  // Envelope for a record that was read, with the fields in the order a, z, list.
  auto read = [](int64_t a, std::string z, std::vector<int64_t> list) {
    return Ok({{"a", a}, {"z", std::move(z)}, {"list", list}});
  };
  const std::string bad_a = "invalid type: string \"x\", expected i64";
  const std::string bad_z = "invalid type: integer `1`, expected a string";
  auto err = [](const char* name, const std::string& reason) {
    return Err("invalid args `params` for command `" + std::string(name) + "`: " + reason);
  };
  // With {"z":1,"a":"x"} both fields are wrong: the value reader visits a first and the text
  // reader z first, so the reports differ. With {"z":1,"z":"p"} the value reader keeps the last z,
  // while the text reader stops at the wrong type of the first z before it meets the duplicate.
  // The unknown key u may be repeated in both modes.
  const struct {
    std::string params;
    nlohmann::json value, text;
  } cases[] = {
      {R"({"z":1,"a":"x"})", err("value", bad_a), err("text", bad_z)},
      {R"({"a":"x","z":1})", err("value", bad_a), err("text", bad_a)},
      {R"({"z":"p","a":1,"z":"q"})", read(1, "q", {}), err("text", "duplicate field `z`")},
      {R"({"z":"p","z":1})", err("value", bad_z), err("text", "duplicate field `z`")},
      {R"({"z":1,"z":"p"})", read(0, "p", {}), err("text", bad_z)},
      {R"({"list":[{"n":1,"n":2}]})", read(0, "", {2}), err("text", "duplicate field `n`")},
      {R"({"u":1,"u":2,"list":[{"n":3}]})", read(0, "", {3}), read(0, "", {3})},
      {R"([5,"s",[[4]]])", read(5, "s", {4}), read(5, "s", {4})},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.params);
    EXPECT_EQ(call("value", c.params), c.value);
    EXPECT_EQ(call("text", c.params), c.text);
  }
}

// Page arguments nested beyond the reader's bound are refused with its text, not read.
TEST_F(ArgumentOrder, DeeplyNestedArgumentsAreRefused) {
  // Two million opening brackets and as many closing ones; a reader that recursed for each level
  // without a bound could use up the stack.
  const std::size_t kLevels = 2 * 1024 * 1024;  // a 4 MB text
  const std::string deep = std::string(kLevels, '[') + std::string(kLevels, ']');
  EXPECT_EQ(Call("multi", R"({"a":)" + deep + "}"),
            Err("invalid args `a` for command `multi`: recursion limit exceeded"));
  // The nesting sits under m, a field the record does not know, so the bound has to hold for
  // skipped values as well.
  EXPECT_EQ(Call("multi", R"({"a":"x","params":{"m":)" + deep + R"(,"n":1}})"),
            Err("invalid args `params` for command `multi`: recursion limit exceeded"));
  EXPECT_EQ(runs_, 0);
}

// The page's key order is free: d comes first in the text, yet each value reaches its own
// parameter. The null b arrives as an empty optional.
TEST_F(ArgumentOrder, ReadValuesReachTheBody) {
  EXPECT_EQ(Call("multi", R"({"d":"last","params":{"n":7},"a":"first","b":null})"),
            Ok({{"a", "first"}, {"b", "absent"}, {"n", 7}, {"d", "last"}}));
  EXPECT_EQ(runs_, 1);
}

// A misspelled optional key raises no error. jwt_token is ignored, and the body sees no token,
// just as it does for a null.
TEST_F(ArgumentOrder, KeysAreMatchedExactly) {
  EXPECT_EQ(Call("token", R"({"jwtToken":"t1"})"), Ok("t1"));
  EXPECT_EQ(Call("token", R"({"jwt_token":"t1"})"), Ok(nullptr));
  EXPECT_EQ(Call("token", R"({"jwtToken":null})"), Ok(nullptr));
}

// A returned error and a thrown exception look alike to the page: the text arrives as it is,
// without an added prefix.
TEST_F(ArgumentOrder, BodyFailuresRejectWithTheirText) {
  EXPECT_EQ(Call("failing", "{}"), Err("获取用户信息失败: UNAUTHORIZED"));
  EXPECT_EQ(Call("throwing", "{}"), Err("body broke"));
}

// The 5 does not fit the text reader, so an attempt to read the arguments would have produced an
// error envelope instead of leaving the call untaken.
TEST_F(ArgumentOrder, EntryWithoutBodyIsLeftToTheShellWithoutReadingArguments) {
  bool taken = true;
  Call("unfilled", R"({"x":5})", &taken);
  EXPECT_FALSE(taken);
}

// A task that is destroyed without having run must still answer its call, or the page would wait
// for a reply that cannot come.
TEST(Dispatch, TaskDroppedBeforeItRunsRejects) {
  std::vector<lib::Command> table{lib::Async("slow", [](platform::Shell&) { return nlohmann::json(1); })};
  lib::Dispatcher d(table, [](lib::Task) {});  // the task is destroyed unrun
  testing_support::FakeShell shell;
  Reply reply;
  platform::Call call = MakeCall("slow", "{}", reply, shell);
  ASSERT_TRUE(d(call));
  EXPECT_EQ(reply.Get(), Err("command ended without a reply"));
}

// Bodies that wait for each other finish only if they really run at once.
TEST(Dispatch, AsynchronousCallsRunConcurrentlyOnThePool) {
  // The pool has to hold this many bodies at once, each waiting for the others to arrive.
  constexpr int kCalls = 12;
  std::mutex mu;
  std::condition_variable cv;
  int arrived = 0;
  std::vector<lib::Command> table{lib::Async("vpn_status", [&](platform::Shell&) {
    std::unique_lock lock(mu);
    ++arrived;
    cv.notify_all();
    // Waiting releases the lock so that the others can arrive. If too few bodies run together, the
    // wait ends after ten seconds with false, and the test fails instead of hanging.
    bool all = cv.wait_for(lock, std::chrono::seconds(10), [&] { return arrived == kCalls; });
    return nlohmann::json(all);
  })};
  // Declared after the mutex, the condition and the counter, so it is destroyed before them while
  // its workers may still use them.
  lib::WorkerPool pool;
  lib::Dispatcher d(table, [&](lib::Task t) { pool.Submit(std::move(t)); });
  testing_support::FakeShell shell;
  std::vector<Reply> replies(kCalls);
  for (auto& reply : replies) {
    platform::Call call = MakeCall("vpn_status", "{}", reply, shell);
    ASSERT_TRUE(d(call));
  }
  // Replies are read after all calls are dispatched; a Get() in the first loop would wait for
  // bodies that had not been submitted yet.
  for (auto& reply : replies) EXPECT_EQ(reply.Get(), Ok(true));
}

// Bodies that hold their worker until the test lets them go.
class Gate {
 public:
  // Reports its arrival, then blocks until Open(). The gate does not close again, so a later
  // Enter() passes straight through.
  void Enter() {
    std::unique_lock lock(mu_);
    ++entered_;
    cv_.notify_all();
    cv_.wait(lock, [this] { return open_; });
  }
  // Returns false if fewer than n bodies arrive within ten seconds. The count does not go down
  // when bodies leave.
  bool WaitEntered(int n) {
    std::unique_lock lock(mu_);
    return cv_.wait_for(lock, std::chrono::seconds(10), [&] { return entered_ >= n; });
  }
  void Open() {
    std::lock_guard lock(mu_);
    open_ = true;
    // Wakes all waiters, because blocked bodies and WaitEntered() share one condition variable.
    cv_.notify_all();
  }

 private:
  std::mutex mu_;
  std::condition_variable cv_;
  int entered_ = 0;
  bool open_ = false;
};

// Polls a condition of the pool for a bounded time (workers go idle and end on their own).
template <class F>
bool Eventually(F f) {
  // 1000 rounds of 10 ms give about ten seconds, with a last look after the final sleep.
  for (int i = 0; i < 1000; ++i) {
    if (f()) return true;
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  }
  return f();
}

// A call whose worker cannot be started is refused at once; calls that find an idle worker
// still run, and the pool keeps adding workers once threads can be had again.
TEST(WorkerPool, ACallWithoutAThreadIsRefusedAndNothingElseSuffers) {
  // Declared before the pool, so it outlives the workers that may be waiting in it.
  Gate gate;
  std::atomic<int> runs{0};
  std::vector<lib::Command> table{
      lib::Async("blocking", [&](platform::Shell&) {
        ++runs;
        gate.Enter();
        return nlohmann::json("released");
      }),
      lib::Async("quick", [&](platform::Shell&) {
        ++runs;
        return nlohmann::json("quick");
      })};
  lib::WorkerPool pool;
  lib::Dispatcher d(table, [&](lib::Task t) { pool.Submit(std::move(t)); });
  testing_support::FakeShell shell;
  // Checks that the call is taken even when no worker can be had; the refusal comes as a reply and
  // not as an untaken call.
  auto dispatch = [&](const char* name, Reply& reply) {
    platform::Call call = MakeCall(name, "{}", reply, shell);
    EXPECT_TRUE(d(call));
  };

  Reply quick0, blocked, refused, quick1, quick2;
  dispatch("quick", quick0);
  EXPECT_EQ(quick0.Get(), Ok("quick"));
  // The reply arrives before the worker has gone idle again, so the test waits for that; otherwise
  // the next call might start a second worker and the counts below would be off.
  ASSERT_TRUE(Eventually([&] { return pool.idle() == 1; }));
  dispatch("blocking", blocked);  // takes the idle worker
  // The worker must be held in the gate before threads are refused, so that no idle one is left
  // for the next call.
  ASSERT_TRUE(gate.WaitEntered(1));
  {
    testpeer::RefuseThreads no_threads;
    dispatch("quick", refused);  // no idle worker, and no thread for a new one
    // The ending is the system's text for EAGAIN.
    EXPECT_EQ(refused.Get(), Err("cannot start a thread for the command: Resource temporarily unavailable"));
    // One attempt to start a thread and no retry.
    EXPECT_EQ(no_threads.refused(), 1);
  }
  // The first quick call and the blocking one; the refused body did not run.
  EXPECT_EQ(runs.load(), 2);
  dispatch("quick", quick1);  // threads again: a new worker beside the blocked one
  EXPECT_EQ(quick1.Get(), Ok("quick"));
  gate.Open();
  EXPECT_EQ(blocked.Get(), Ok("released"));
  // The released worker and the one added for quick1. An idle worker must be there before threads
  // are refused again.
  ASSERT_TRUE(Eventually([&] { return pool.idle() == 2; }));
  {
    testpeer::RefuseThreads no_threads;
    dispatch("quick", quick2);  // an idle worker needs no new thread
    EXPECT_EQ(quick2.Get(), Ok("quick"));
    // Zero attempts proves that the call reused an idle worker, not just that it succeeded.
    EXPECT_EQ(no_threads.refused(), 0);
  }
}

TEST(WorkerPool, IdleWorkersBeyondTheCoreEnd) {
  Gate gate;
  // One worker is kept for good; the others may end after 20 ms without work.
  lib::WorkerPool pool({/*core=*/1, /*idle_exit=*/std::chrono::milliseconds(20)});
  // The tasks block in the gate, so none of the three can reuse another's worker and the pool has
  // to grow to three.
  for (int i = 0; i < 3; ++i) pool.Submit(lib::Task([&] { gate.Enter(); }));
  ASSERT_TRUE(gate.WaitEntered(3));
  EXPECT_EQ(pool.workers(), 3u);
  gate.Open();
  EXPECT_TRUE(Eventually([&] { return pool.workers() == 1; })) << pool.workers();
  std::atomic<bool> ran{false};
  // The worker that was kept still takes tasks after the others have ended.
  pool.Submit(lib::Task([&] { ran = true; }));
  EXPECT_TRUE(Eventually([&] { return ran.load(); }));
}

// After Close the pool takes nothing more; what runs finishes and can still answer.
TEST(WorkerPool, ClosedPoolRefusesNewTasksAndLetsRunningOnesFinish) {
  Gate gate;
  std::vector<lib::Command> table{lib::Async("blocking", [&](platform::Shell&) {
    gate.Enter();
    return nlohmann::json("finished");
  })};
  lib::WorkerPool pool;
  lib::Dispatcher d(table, [&](lib::Task t) { pool.Submit(std::move(t)); });
  testing_support::FakeShell shell;
  Reply running, late;
  platform::Call first = MakeCall("blocking", "{}", running, shell);
  ASSERT_TRUE(d(first));
  ASSERT_TRUE(gate.WaitEntered(1));
  // Closing while a body is held in the gate separates the two effects: new work is refused and
  // running work goes on.
  pool.Close();
  platform::Call second = MakeCall("blocking", "{}", late, shell);
  // The dispatcher still takes the call; the pool's refusal reaches the page as an error envelope.
  ASSERT_TRUE(d(second));
  // Read before the gate opens, so the refusal does not wait for the running body.
  EXPECT_EQ(late.Get(), Err(std::string(lib::kPoolClosed)));
  gate.Open();
  EXPECT_EQ(running.Get(), Ok("finished"));
}

// The end of the inner block destroys the pool, and its destructor must wait for the body that is
// still sleeping.
TEST(WorkerPool, ShutdownWaitsForRunningTasks) {
  std::atomic<bool> finished{false};
  std::atomic<bool> started{false};
  {
    lib::WorkerPool pool;
    pool.Submit(lib::Task([&] {
      started = true;
      std::this_thread::sleep_for(std::chrono::milliseconds(50));
      finished = true;
    }));
    // Waits up to five seconds for the body to start, so the pool is shut down with a running task
    // and not a queued one.
    for (int i = 0; i < 1000 && !started; ++i) std::this_thread::sleep_for(std::chrono::milliseconds(5));
  }
  EXPECT_TRUE(finished.load());
}

TEST(WindowEvents, CloseRequestPrintsItsLineAndRunsTheCleanupToItsEnd) {
  // Static because the cleanup below captures nothing and could not reach local variables.
  static std::atomic<int> cleanups{0};
  static std::thread::id cleanup_thread;
  // Statics outlive one run of the test, so the count is reset for repeated runs in the same
  // process.
  cleanups = 0;
  lib::CloseCleanup cleanup = [] {
    // Long enough that a handler which returned without waiting would find the count still at 0.
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
    cleanup_thread = std::this_thread::get_id();
    ++cleanups;
  };
  using Kind = platform::WindowEvent::Kind;
  // Of the event kinds tried here, a close request alone prints the line and starts the cleanup;
  // these and the file drop do neither.
  for (Kind kind : {Kind::kFocused, Kind::kUnfocused, Kind::kMoved, Kind::kResized, Kind::kDestroyed}) {
    ::testing::internal::CaptureStdout();
    lib::OnWindowEvent({kind, {}}, cleanup);
    EXPECT_EQ(::testing::internal::GetCapturedStdout(), "");
  }
  ::testing::internal::CaptureStdout();
  lib::OnWindowEvent({Kind::kFileDrop, {"file:///tmp/x.html"}}, cleanup);
  EXPECT_EQ(::testing::internal::GetCapturedStdout(), "");
  EXPECT_EQ(cleanups.load(), 0);

  ::testing::internal::CaptureStdout();
  lib::OnWindowEvent({Kind::kCloseRequested, {}}, cleanup);
  EXPECT_EQ(::testing::internal::GetCapturedStdout(), "Window close requested, cleaning up VPN...\n");
  EXPECT_EQ(cleanups.load(), 1);  // finished before the handler returned
  // The cleanup runs on a thread of its own, and the handler waits for it before it returns.
  EXPECT_NE(cleanup_thread, std::this_thread::get_id());

  ::testing::internal::CaptureStdout();
  // Without a cleanup the line is still printed and nothing is run.
  lib::OnWindowEvent({Kind::kCloseRequested, {}}, nullptr);
  EXPECT_EQ(::testing::internal::GetCapturedStdout(), "Window close requested, cleaning up VPN...\n");
}

}  // namespace
