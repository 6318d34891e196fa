// The speed-test commands through the dispatcher: their argument records, and end to end with a
// test build of the proxy core (its default probe is a loopback server), the test tunnel server
// and the HTTP target.
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <fstream>

#include "lib/commands.h"
#include "lib/commands/speed.h"
#include "lib/commands/vpn.h"
#include "lib/dispatcher.h"
#include "peer_process.h"
#include "command_support.h"
#include "vpn_manager/testing/core_folder.h"
#include "vpn_manager/vpn_manager.h"

namespace {

using nlohmann::json;
using ::testing::HasSubstr;
using testing_support::Invoke;

// Covers three levels. The record readers are fed raw JSON text and their thrown reason is
// compared, a parsed record is turned into a server description, and the commands then run against
// live processes. The suite at the end builds its folder, tunnel server and probe once, in static
// members shared by its tests. Its targets come from Target, and With lays extra members over
// them, replacing those of the same name. The steps of the last test depend on their order,
// because the query for the fastest server expects an id that an earlier step measured.
json With(json base, const json& extra) {
  base.update(extra);
  return base;
}

// What the record readers refuse, and the reason the page then reads.
TEST(SpeedAndVpnRecords, ReadingRules) {
  struct Case { std::string params, reason; };  // reason empty: reads
  // Turns a read into comparable text: the ArgError's message, or an empty string when the record
  // reads. Another kind of exception is not caught here and fails the test.
  auto speed = [](const std::string& params) -> std::string {
    try {
      lib::RecordReader<lib::SpeedTestParams>::Read(params);
      return "";
    } catch (const lib::ArgError& e) {
      return e.what();
    }
  };
  // The array form needs all nine elements, with null for each one not given, so eight and ten are
  // both refused. The object form needs only server_addr and skips unknown members such as
  // "other". A negative timeout is refused for its value, a fractional one for its type.
  for (const auto& c : std::vector<Case>{
           {R"({"server_addr":"127.0.0.9:1","other":[1,2]})", ""},
           {R"(["a","127.0.0.9:1",null,null,null,null,null,null,null])", ""},
           {R"(["a","127.0.0.9:1",null,null,null,null,null,null])", "invalid length 8, expected struct SpeedTestParams with 9 elements"},
           {R"(["a","127.0.0.9:1",null,null,null,null,null,null,null,null])", "invalid length 10, expected fewer elements in array"},
           {R"({"server_addr":"x","token":"a","token":"b"})", "duplicate field `token`"},
           {R"({"token":"a"})", "missing field `server_addr`"},
           {R"({"server_addr":"x","timeout":-1})", "invalid value: integer `-1`, expected u64"},
           {R"({"server_addr":"x","timeout":1.5})", "invalid type: floating point `1.5`, expected u64"},
           {R"("x")", "invalid type: string \"x\", expected struct SpeedTestParams"},
       }) {
    EXPECT_EQ(speed(c.params), c.reason) << c.params;
  }
  auto batch = [](const std::string& params) -> std::string {
    try {
      lib::RecordReader<lib::SpeedBatchParams>::Read(params);
      return "";
    } catch (const lib::ArgError& e) {
      return e.what();
    }
  };
  // The entries of `servers` may mix the object and the array form. `[[]]` is an array of one
  // element, the empty server list, hence "invalid length 1"; the same empty list under its name
  // reads. A fault inside an entry comes out as the bare reason, without the entry's position.
  for (const auto& c : std::vector<Case>{
           {R"({"servers":[]})", ""},
           {R"([[{"server_addr":"x"},["i","y",null,null,null,null,null,null,null]],null])", ""},
           {R"([[]])", "invalid length 1, expected struct SpeedBatchParams with 2 elements"},
           {R"({"servers":[{"server_addr":"x","id":"1","id":"2"}]})", "duplicate field `id`"},
           {R"({"timeout":3})", "missing field `servers`"},
           {R"(7)", "invalid type: integer `7`, expected struct SpeedBatchParams"},
       }) {
    EXPECT_EQ(batch(c.params), c.reason) << c.params;
  }
  auto connect = [](const std::string& params) -> std::string {
    try {
      lib::RecordReader<lib::VpnConnectParams>::Read(params);
      return "";
    } catch (const lib::ArgError& e) {
      return e.what();
    }
  };
  // The first six of the eight positional elements. Each array row appends the rest, so adding a
  // single null gives seven elements and "invalid length 7".
  const std::string six = R"("127.0.0.9","443","g","tcp","t","smart1")";
  // A missing field is reported in the record's order, not the input's: with only smart_mode
  // given, the reason names `domain`. The repeated `domain` is reported although other fields are
  // missing too, so duplicates are caught before absences. `extra` is a string holding JSON text,
  // which is why "{}" in quotes reads and a bare map does not.
  for (const auto& c : std::vector<Case>{
           {"[" + six + ",null,null]", ""},
           {"[" + six + ",\"{}\",5]", ""},
           {"[" + six + ",null]", "invalid length 7, expected struct VpnConnectParams with 8 elements"},
           {"[" + six + ",null,null,1]", "invalid length 9, expected fewer elements in array"},
           {R"({"domain":"d","port":443,"group_name":"g","agent_protocol":"tcp","user_token":"t","smart_mode":"smart1"})",
            "invalid type: integer `443`, expected a string"},
           {R"({"port":"1","domain":"d"})", "missing field `group_name`"},
           {R"({"smart_mode":"smart1"})", "missing field `domain`"},
           {R"({"domain":"d","port":"1","group_name":"g","agent_protocol":"tcp","user_token":"t","smart_mode":"smart1","speed_limit":-2})",
            "invalid value: integer `-2`, expected u64"},
           {R"({"domain":"d","port":"1","group_name":"g","agent_protocol":"tcp","user_token":"t","smart_mode":"smart1","speed_limit":0.5})",
            "invalid type: floating point `0.5`, expected u64"},
           {R"({"domain":"d","port":"1","group_name":"g","agent_protocol":"tcp","user_token":"t","smart_mode":"smart1","extra":{}})",
            "invalid type: map, expected a string"},
           {R"({"domain":"d","domain":"e"})", "duplicate field `domain`"},
           {R"(true)", "invalid type: boolean `true`, expected struct VpnConnectParams"},
       }) {
    EXPECT_EQ(connect(c.params), c.reason) << c.params;
  }

  // A refused record reaches the page as the shell's argument error; nothing runs.
  testing_support::FakeShell shell;
  // The reader's reason follows a prefix that names the command.
  EXPECT_EQ(Invoke(shell, "speed_test", {{"params", {{"token", "a"}}}}),
            testing_support::Err("invalid args `params` for command `speed_test`: missing field `server_addr`"));
  // Without any `params` member the reason is a different one: it names the absent key instead of
  // a field of the record.
  EXPECT_EQ(Invoke(shell, "speed_test_batch", json::object()),
            testing_support::Err("invalid args `params` for command `speed_test_batch`: command speed_test_batch "
                                 "missing required key params"));
}

// Only the address and the timeout are set, so the expected text shows what to_server fills in:
// tcp, encryption on and the public test URL, with the other members null. The timeout of 9 does
// not appear in the server's JSON. Both sides are compared as parsed JSON, so spacing and member
// order do not matter.
TEST(SpeedTargets, DefaultsOfTheTarget) {
  lib::SpeedTestParams p;
  p.server_addr = "127.0.0.9:1";
  p.timeout = 9;
  const auto s = lib::to_server(p);
  EXPECT_EQ(vpn_manager::to_json(s), json::parse(R"({"encrypt":true,"id":null,"protocol":"tcp","server_addr":"127.0.0.9:1",
    "test_url":"http://www.gstatic.com/generate_204","token":null,"ws_ip":null,"ws_tls":null})"));
}

// End to end: one folder and one manager for the suite (the manager is process-wide).
class SpeedCommands : public ::testing::Test {
 protected:
  // The core binary is installed and the manager's settings are registered here, before any
  // command can run, since the first speed test starts the core from them.
  static void SetUpTestSuite() {
    folder = new vpn_manager::testing::CoreFolder;
    folder->install_real_core(ORV_TEST_CORE_BINARY);
    auto settings = folder->settings(vpn_manager::testing::free_port());
    ASSERT_TRUE(vpn_manager::set_vpn_manager_settings(settings));
    tunnel = new testpeer::PeerProcess({"/usr/bin/python3", testpeer::Script("tunnel_server.py"), "--token", kToken});
    probe = new testpeer::PeerProcess({"/usr/bin/python3", testpeer::Script("http_target.py"), "--port",
                                       std::to_string(ORV_TEST_PROBE_PORT)});
    // Reading the peer's first line also waits until it has reported its port. If no line comes,
    // "{}" stands in and the port becomes 0, so the assertion below fails instead of the parser
    // throwing.
    tunnel_port = json::parse(tunnel->ReadLine().value_or("{}")).value("port", 0);
    ASSERT_GT(tunnel_port, 0);
    // The probe has to get exactly the requested port, because the batch step relies on the core's
    // default URL pointing at it.
    ASSERT_EQ(json::parse(probe->ReadLine().value_or("{}")).value("port", 0), ORV_TEST_PROBE_PORT);
  }
  // Runs in the reverse order of creation. Deleting a null pointer does nothing, so this also
  // works after a set-up that stopped early.
  static void TearDownTestSuite() {
    delete probe;
    delete tunnel;
    delete folder;
  }
  // Leaves out protocol and test_url so that the defaults apply unless With adds them. All targets
  // share one tunnel server, so only the id tells their results apart.
  json Target(const std::string& id) const {
    return {{"id", id}, {"server_addr", "127.0.0.1:" + std::to_string(tunnel_port)}, {"token", kToken}};
  }

  // Distinctive enough that finding it in captured output can only mean that the token was
  // printed.
  static constexpr const char* kToken = "speed-DISTINCT-token-77aa";
  static inline vpn_manager::testing::CoreFolder* folder = nullptr;
  static inline testpeer::PeerProcess* tunnel = nullptr;
  static inline testpeer::PeerProcess* probe = nullptr;
  static inline int tunnel_port = 0;
  // Initialised for each test object, after the suite's set-up, so `folder` is already filled in
  // unless the set-up failed.
  testing_support::FakeShell shell = testing_support::ShellIn(folder ? folder->path() : "/nonexistent");
};

TEST_F(SpeedCommands, SingleBatchAndFastest) {
  const std::string probe_url = "http://127.0.0.1:" + std::to_string(ORV_TEST_PROBE_PORT) + "/generate_204";
  // The first command finds no core and starts it.
  ::testing::internal::CaptureStdout();
  // The capitalised protocol works for a single test, while the same spelling makes b2 fail in the
  // batch below.
  json single = Invoke(shell, "speed_test", {{"params", With(Target("one"), {{"protocol", "TCP"}, {"test_url", probe_url}, {"timeout", 5}})}});
  // The capture ends before the first ASSERT, as a fatal failure returns from the test and would
  // leave stdout captured.
  const std::string out = ::testing::internal::GetCapturedStdout();
  ASSERT_EQ(single.value("ok", false), true) << single.dump();
  // Success is told at three levels: `ok` for the command, `success` in its value for the core's
  // envelope, and `success` in `data` for the measurement itself.
  EXPECT_EQ(single["value"]["success"], true) << single.dump();
  EXPECT_EQ(single["value"]["data"]["id"], "one");
  EXPECT_EQ(single["value"]["data"]["success"], true) << single.dump();
  EXPECT_EQ(single["value"]["data"]["timeout"], 5);
  EXPECT_THAT(out, HasSubstr("Tavro API 服务已启动"));
  EXPECT_THAT(out, HasSubstr("[单一测速] 返回结果: {\n"));
  EXPECT_EQ(out.find(kToken), std::string::npos);

  // Without an id the core refuses; the page gets that envelope as a result.
  json refused = Invoke(shell, "speed_test", {{"params", {{"server_addr", "127.0.0.1:1"}, {"test_url", probe_url}}}});
  ASSERT_EQ(refused.value("ok", false), true) << refused.dump();
  EXPECT_EQ(refused["value"]["success"], false);

  // A batch sends no test URL of its own: the core's default (the loopback probe) applies. A
  // batch target keeps its protocol's case, which the core does not know.
  json batch = Invoke(shell, "speed_test_batch",
                      {{"params", {{"servers", {Target("b1"), With(Target("b2"), {{"protocol", "TCP"}})}}, {"timeout", 5}}}});
  ASSERT_EQ(batch.value("ok", false), true) << batch.dump();
  // Batch results are keyed by target id, so one failed target leaves the others readable and the
  // batch itself successful.
  EXPECT_EQ(batch["value"]["data"]["b1"]["success"], true) << batch.dump();
  EXPECT_EQ(batch["value"]["data"]["b1"]["test_url"], probe_url);
  EXPECT_EQ(batch["value"]["data"]["b2"]["success"], false) << batch.dump();

  json fastest = Invoke(shell, "speed_fastest", json::object());
  ASSERT_EQ(fastest.value("ok", false), true) << fastest.dump();
  EXPECT_EQ(fastest["value"]["success"], true) << fastest.dump();
  // Of the targets measured so far only "one" and "b1" succeeded. Both use the same tunnel, so
  // timing decides which wins and either is accepted.
  EXPECT_THAT(fastest["value"]["data"]["result"]["id"].get<std::string>(), ::testing::AnyOf("one", "b1"));

  // The core started once and kept running between the commands.
  EXPECT_EQ(folder->snapshot()->take().size(), 1u);
}

}  // namespace
