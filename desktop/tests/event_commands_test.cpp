// Invitation, feedback and usage-event commands through the dispatcher against the fake back
// end: envelopes for every kind of reply, parameters byte for byte, the bearer, and track_event's
// answer and standard-error line when the call fails.
#include <gtest/gtest.h>

#include "command_suite.h"

namespace {

using encrypted_http::testing::shared_key_text;
using nlohmann::json;
using testing_support::Err;
using testing_support::Header;
using testing_support::Ok;
using testing_support::SentParams;

// Fixture without preset replies: a test gives Script() a list of replies per back-end method,
// makes one call per reply, and takes the matching request with Next(). Skipping a Next() would
// pair later checks with the wrong request.
class EventCommands : public testing_support::CommandSuite<EventCommands> {
 public:
  static json config() { return {{"key", shared_key_text()}}; }

};

// Scripted reply and the cause it leads to, without any command prefix, so that both the prefixed
// commands and track_event can use it. Code 401 drops the back end's message "denied" for a fixed
// word, while code 500 keeps its message and a plain HTTP failure keeps status and body.
const json kBackendErrors[][2] = {
    {{{"error", {{"code", 500}, {"message", "boom 失败"}}}}, "RPC error: boom 失败"},
    {{{"error", {{"code", 401}, {"message", "denied"}}}}, "UNAUTHORIZED"},
    {{{"status", 503}, {"body", "maintenance window"}}, "HTTP 503 Service Unavailable: maintenance window"},
};

// The three pass-through commands: the result unchanged, or the prefixed cause.
TEST_F(EventCommands, ResultsPassThroughUnchanged) {
  // params is the exact JSON text expected on the wire, so key order, filled-in defaults and
  // left-out fields all count.
  struct Case {
    std::string command;
    std::string args;
    std::string method;
    std::string params;
    std::string prefix;
  };
  // Missing or null paging becomes page 1 and page_size 20, but given values are not clamped: 0
  // and -5 go out as they are. An empty status is left out of the request, and the trailing space
  // in the feedback text survives.
  const Case cases[] = {
      {"get_my_invitations", R"({"params":{}})", "getMyInvitations", R"({"page":1,"page_size":20})", "获取邀请记录失败: "},
      {"get_my_invitations", R"({"params":[null,null]})", "getMyInvitations", R"({"page":1,"page_size":20})",
       "获取邀请记录失败: "},
      {"get_my_invitations", R"({"params":{"page":0,"page_size":-5}})", "getMyInvitations",
       R"({"page":0,"page_size":-5})", "获取邀请记录失败: "},
      {"get_my_feedbacks", R"({"params":{"status":""}})", "quorvane.get_my_feedbacks", R"({"page":1,"page_size":20})",
       "获取反馈列表失败: "},
      {"get_my_feedbacks", R"({"params":[3,null,"open"]})", "quorvane.get_my_feedbacks",
       R"({"page":3,"page_size":20,"status":"open"})", "获取反馈列表失败: "},
      {"submit_feedback", R"({"params":["linux","慢 "]})", "quorvane.submit_feedback",
       R"({"content":"慢 ","platform":"linux"})", "提交反馈失败: "},
  };
  const json result = {{"list", {{{"id", 1}, {"amount", 2.0}}}}, {"total", 1}};
  ASSERT_EQ(Invoke("set_jwt_token", json{{"token", "T-ev"}})["ok"], true);
  for (const Case& c : cases) {
    SCOPED_TRACE(c.command + " " + c.args);
    // The second result is a mixed array, which shows that these commands demand no particular
    // shape.
    std::vector<std::pair<json, json>> outcomes = {{{{"result", result}}, Ok(result)},
                                                   {{{"result", {1, "x", 2.5}}}, Ok({1, "x", 2.5})}};
    for (const auto& e : kBackendErrors) outcomes.push_back({e[0], Err(c.prefix + e[1].get<std::string>())});
    json sequence = json::array();
    for (const auto& o : outcomes) sequence.push_back(o.first);
    // Replies are used in order, one per call, so the sequence must match the order in which the
    // loop below walks outcomes.
    Script({{c.method, sequence}});
    for (const auto& [action, envelope] : outcomes) {
      SCOPED_TRACE(action.dump());
      json got = Invoke(c.command, c.args);
      EXPECT_EQ(got, envelope);
      // JSON equality compares numbers by value, so 2.0 would equal 2; comparing the dumped text
      // also catches a float that turned into an integer.
      if (got["ok"] == true) EXPECT_EQ(got["value"].dump(), envelope["value"].dump());
      json logged = Next();
      EXPECT_EQ(logged["request"]["method"], c.method);
      EXPECT_EQ(SentParams(logged), c.params);
      EXPECT_EQ(Header(logged, "Authorization"), "Bearer T-ev");
    }
  }
}

// track_event succeeds whatever happens after its arguments are read; a failure is the bare
// cause in the answer and one standard-error line, and nothing reaches standard output.
TEST_F(EventCommands, TrackEventNeverFails) {
  ASSERT_EQ(Invoke("set_jwt_token", json{{"token", "T-ev"}})["ok"], true);
  // data is a string that happens to hold JSON and must stay a string. The empty os is sent,
  // unlike the empty status of get_my_feedbacks, while the null app_version is dropped.
  const std::string args =
      R"({"params":{"device_id":"d1","event":"page_view","data":"{\"p\":\"/\"}","os":"","app_version":null}})";
  const std::string params = R"({"data":"{\"p\":\"/\"}","device_id":"d1","event":"page_view","os":""})";
  // An empty cause marks a reply that could be read. The second row is such a reply although it
  // says success false with an empty event_id; the third lacks event_id and therefore counts as a
  // failure.
  std::vector<std::pair<json, std::string>> outcomes = {
      {{{"result", {{"success", true}, {"event_id", "e1"}, {"x", 1}}}}, ""},
      {{{"result", {{"success", false}, {"event_id", ""}}}}, ""},
      {{{"result", {{"success", true}}}}, "Failed to parse track event response: missing field `event_id`"},
  };
  for (const auto& e : kBackendErrors) outcomes.push_back({e[0], e[1]});
  json sequence = json::array();
  for (const auto& o : outcomes) sequence.push_back(o.first);
  Script({{"quorvane.track_event", sequence}});
  for (const auto& [action, cause] : outcomes) {
    SCOPED_TRACE(action.dump());
    // Captured anew for each outcome, so the text can be compared whole; both captures end before
    // the checks, which leaves failure messages visible.
    testing::internal::CaptureStdout();
    testing::internal::CaptureStderr();
    json got = Invoke("track_event", args);
    const std::string out = testing::internal::GetCapturedStdout();
    const std::string err = testing::internal::GetCapturedStderr();
    if (cause.empty()) {
      // Only success and event_id are passed on; the extra x of the first reply disappears.
      EXPECT_EQ(got, Ok({{"success", action["result"]["success"]}, {"event_id", action["result"]["event_id"]}}));
      EXPECT_EQ(err, "");
    } else {
      // The envelope stays ok even on failure, so a caller has to look at success inside the
      // value.
      EXPECT_EQ(got, Ok({{"success", false}, {"error", cause}}));
      EXPECT_EQ(err, "追踪事件失败: " + cause + "\n");
    }
    EXPECT_EQ(out, "");
    // The bearer token must not leak into the logged line.
    EXPECT_EQ(err.find("T-ev"), std::string::npos);
    json logged = Next();
    EXPECT_EQ(SentParams(logged), params);
    EXPECT_EQ(Header(logged, "Authorization"), "Bearer T-ev");
  }
  // The array form, every optional field given.
  EXPECT_EQ(Invoke("track_event", R"({"params":["d","e","x","linux","12","box","1.0"]})")["ok"], true);
  EXPECT_EQ(SentParams(Next()),
            R"({"app_version":"1.0","data":"x","device_id":"d","device_model":"box","event":"e","os":"linux","os_version":"12"})");
}

TEST_F(EventCommands, RefusedArgumentsSendNothing) {
  Script({{"quorvane.submit_feedback", {{"result", true}}}});
  // Page must be an integer in range: 3000000000 is past the signed 32-bit limit of 2147483647.
  // Arrays need their full length, so [1,2] is too short for get_my_feedbacks, while [1,2,3] is
  // too long for get_my_invitations.
  const std::pair<const char*, const char*> rows[] = {
      {"get_my_invitations", R"({"params":{"page":2.5}})"},
      {"get_my_invitations", R"({"params":{"page":"2"}})"},
      {"get_my_invitations", R"({"params":{"page":3000000000}})"},
      {"get_my_invitations", R"({"params":[1,2,3]})"},
      {"get_my_feedbacks", R"({"params":[1,2]})"},
      {"submit_feedback", R"({"params":["a","b","c"]})"},
      {"submit_feedback", R"({"params":{"content":"c"}})"},
      {"track_event", R"({"params":{"device_id":"d"}})"},
      {"track_event", R"({"params":{"event":"e"}})"},
      {"track_event", R"({"params":["d","e"]})"},
      {"track_event", R"({})"},
  };
  for (const auto& [command, args] : rows) {
    SCOPED_TRACE(std::string(command) + " " + args);
    EXPECT_EQ(Invoke(command, args)["ok"], false);
  }
  // An empty content is accepted, whereas a missing platform was refused above. Any request sent
  // by a refused row would come out of Next() ahead of this one.
  EXPECT_EQ(Invoke("submit_feedback", R"({"params":{"platform":"p","content":""}})"), Ok(true));
  EXPECT_EQ(SentParams(Next()), R"({"content":"","platform":"p"})");  // nothing was sent before it
}

}  // namespace
