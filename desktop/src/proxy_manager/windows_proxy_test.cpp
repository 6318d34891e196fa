/*
 * Checks the Windows proxy variant through ProxyManager by comparing exact tool runs, printed
 * lines and the resulting fake registry. A test seeds the registry, may run a set first, clears
 * the records and then runs the operation under test. Scripted tool results stand in for failures,
 * hangs and writes that have no effect. Because whole logs are compared in order, an extra,
 * missing or moved run in the code under test fails these tests.
 */
#include "proxy_manager/windows_proxy.h"

#include <gtest/gtest.h>

#include <cstring>

#include "proxy_manager/proxy_manager.h"
#include "proxy_manager/testing/fake_tools.h"

namespace {

using nlohmann::json;
using proxy_manager::OriginalProxyState;
using proxy_manager::ProxyManager;
using proxy_manager::testing::Call;
using proxy_manager::testing::kHangBound;
using proxy_manager::testing::FakeTools;
using proxy_manager::testing::Lines;
namespace windows = proxy_manager::windows;

const std::string kKey = windows::kKey;
const std::string kBypass = windows::kBypass;

// Numbers go in as decimals but are read back in hexadecimal, so dword(16) appears as 0x10 in the
// status report.
json dword(int v) { return {{"type", "REG_DWORD"}, {"data", v}}; }
json sz(const std::string& v) { return {{"type", "REG_SZ"}, {"data", v}}; }

// Wraps the values under the key that Win::values() reads back.
json registry(json values) { return {{"registry", std::move(values)}}; }
// A proxy at an address that is not this program's, so clean-ups must leave it or bring it back.
const json kUsers = {{"ProxyEnable", dword(1)},
                     {"ProxyServer", sz("10.0.0.9:8080")},
                     {"ProxyOverride", sz("*.corp;<local>")}};

Call query(const std::string& name) { return {"reg", "query", kKey, "/v", name}; }
// The argument lists are spelled out here instead of being taken from WindowsProxy, so a change of
// its commands shows up as a difference.
Call add(const std::string& name, const std::string& type, const std::string& data) {
  return {"reg", "add", kKey, "/v", name, "/t", type, "/d", data, "/f"};
}
Call del(const std::string& name) { return {"reg", "delete", kKey, "/v", name, "/f"}; }
// The last entry is no tool run but the mark written by Win's sleep function, which places the
// wait after the three notifications in the same log.
const std::vector<Call> kNotify = {
    {"rundll32.exe", "wininet.dll,InternetSetOption"},
    {"rundll32.exe", "wininet.dll,InternetSetOptionW", "0", "37", "0", "0"},
    {"powershell.exe", "-Command",
     "& {[Microsoft.Win32.Registry]::SetValue('HKEY_CURRENT_USER\\Software\\Microsoft\\Windows\\"
     "CurrentVersion\\Internet Settings', 'ProxySettingsPerUser', 1, 'DWord')}"},
    {"wait 100 ms"}};
// The queries of a read that succeeds; when ProxyEnable cannot be read, only the first one runs.
const std::vector<Call> kReadAll = {query("ProxyEnable"), query("ProxyServer"),
                                    query("ProxyOverride")};

// Empty parts add nothing, so a case without changes can pass {}.
std::vector<Call> concat(std::initializer_list<std::vector<Call>> parts) {
  std::vector<Call> all;
  for (const auto& p : parts) all.insert(all.end(), p.begin(), p.end());
  return all;
}

// The manager is declared last because its proxy gets a printer bound to lines and a sleep
// function that uses fakes through this. That captured pointer also means a Win must stay where it
// was built.
struct Win {
  // Tests that need a time limit on tools pass their own runner, which must outlive the Win.
  explicit Win(const json& values, process::Runner& runner = process::default_runner())
      : fakes(registry(values)),
        manager(std::make_unique<windows::WindowsProxy>(
            fakes.windows(), runner, lines.print(), [this](std::chrono::milliseconds d) {
              fakes.mark("wait " + std::to_string(d.count()) + " ms");
            })) {}
  json values() const { return fakes.state()["registry"]; }
  // Drops the records of the preparation but keeps the registry, so what is compared next comes
  // from the operation under test.
  void clear() {
    fakes.clear_log();
    lines.lines.clear();
  }
  FakeTools fakes;
  Lines lines;
  ProxyManager manager;
};

TEST(WindowsProxy, ConstantsAndSystemTools) {
  // The lengths and the count guard the long joined literals: 20 semicolons separate 21 bypass
  // entries, and a lost or doubled character changes the size.
  EXPECT_EQ(kKey.size(), 77u);
  EXPECT_EQ(kBypass.size(), 182u);
  EXPECT_EQ(std::count(kBypass.begin(), kBypass.end(), ';'), 20);
  // Only strings are joined, so the directory need not exist.
  const auto tools = windows::system_tools("D:\\Win");
  EXPECT_EQ(tools.reg, "D:\\Win\\System32\\reg.exe");
  EXPECT_EQ(tools.rundll32, "D:\\Win\\System32\\rundll32.exe");
  EXPECT_EQ(tools.powershell, "D:\\Win\\System32\\WindowsPowerShell\\v1.0\\powershell.exe");
}

TEST(WindowsProxy, SetRestoreAndCleanUpRunExactlyTheseTools) {
  Win w(kUsers);
  ASSERT_TRUE(w.manager.set_system_proxy("127.0.0.1", 5080).ok());
  // Three reads come first, since the old setting has to be saved before the first write replaces
  // it.
  EXPECT_EQ(w.fakes.log(),
            concat({kReadAll,
                    {add("ProxyServer", "REG_SZ", "127.0.0.1:5080"),
                     add("ProxyEnable", "REG_DWORD", "1"), add("ProxyOverride", "REG_SZ", kBypass)},
                    kNotify}));
  EXPECT_EQ(w.lines.lines, std::vector<std::string>{"Windows系统代理已设置为: 127.0.0.1:5080"});
  // The saved state must equal kUsers field by field, not the values the set has just written.
  OriginalProxyState saved;
  saved.enabled = true;
  saved.server = "10.0.0.9:8080";
  saved.bypass = "*.corp;<local>";
  EXPECT_EQ(w.manager.original_state(), saved);

  w.clear();
  ASSERT_TRUE(w.manager.cleanup().ok());
  // The slot is emptied before the verification, which leaves the user's proxy on.
  EXPECT_EQ(w.fakes.log(),
            concat({{add("ProxyEnable", "REG_DWORD", "1"), add("ProxyServer", "REG_SZ", "10.0.0.9:8080"),
                     add("ProxyOverride", "REG_SZ", "*.corp;<local>")},
                    kNotify, kReadAll}));
  EXPECT_EQ(w.lines.lines, (std::vector<std::string>{"Windows系统代理已恢复到原始状态",
                                                     "验证Windows代理是否已清理..."}));
  // Compares the registry as a whole, so a value left over from the set would show.
  EXPECT_EQ(w.values(), kUsers);
  EXPECT_EQ(w.manager.original_state(), std::nullopt);
}

TEST(WindowsProxy, NotificationsRunWhateverTheirOutcome) {
  Win w(kUsers);
  w.fakes.update([](json& s) {
    // Scripts rundll32 and powershell to exit 1, while reg keeps working normally.
    s["script"] = {{"rundll32.exe", {{"status", 1}}}, {"powershell.exe", {{"status", 1}}}};
  });
  ASSERT_TRUE(w.manager.set_system_proxy("127.0.0.1", 5080).ok());
  const auto log = w.fakes.log();
  // Makes sure that stepping back four entries below stays inside the log.
  ASSERT_GE(log.size(), kNotify.size());
  EXPECT_EQ(std::vector<Call>(log.end() - 4, log.end()), kNotify);
}

TEST(WindowsProxy, RestoreWritesBackOrDeletesWhatWasFound) {
  // Each case gives the registry before the set, the writes the restore must make and the registry
  // afterwards.
  struct Case {
    std::string name;
    json before;
    std::vector<Call> restore;
    json after;
  } cases[] = {
      {"off, no server, no bypass", {{"ProxyEnable", dword(0)}},
       {add("ProxyEnable", "REG_DWORD", "0"), del("ProxyServer"), del("ProxyOverride")},
       {{"ProxyEnable", dword(0)}}},
      {"off with a server and blanks collapsed",
       {{"ProxyEnable", dword(0)}, {"ProxyServer", sz("a  b")}, {"ProxyOverride", sz("x")}},
       {add("ProxyEnable", "REG_DWORD", "0"), add("ProxyServer", "REG_SZ", "a b"),
        add("ProxyOverride", "REG_SZ", "x")},
       {{"ProxyEnable", dword(0)}, {"ProxyServer", sz("a b")}, {"ProxyOverride", sz("x")}}},
      {"own leftover is saved as off", {{"ProxyEnable", dword(1)}, {"ProxyServer", sz("127.0.0.1:5080")}},
       {add("ProxyEnable", "REG_DWORD", "0"), del("ProxyServer"), del("ProxyOverride")},
       {{"ProxyEnable", dword(0)}}},
  };
  // In the second case "a  b" was saved as "a b" by the reading, and that is what is written back.
  // In the third, the address found is this program's own, so the saved state is off with no
  // server; otherwise a restore would bring the leftover back as if it were the user's.
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    Win w(c.before);
    ASSERT_TRUE(w.manager.set_system_proxy("127.0.0.1", 5080).ok());
    w.clear();
    ASSERT_TRUE(w.manager.restore_system_proxy().ok());
    // No query is expected: the restore works from the saved state alone.
    EXPECT_EQ(w.fakes.log(), concat({c.restore, kNotify}));
    EXPECT_EQ(w.lines.lines, std::vector<std::string>{"Windows系统代理已恢复到原始状态"});
    // For cases without a saved bypass this also shows that the list written by the set is gone
    // again.
    EXPECT_EQ(w.values(), c.after);
  }
}

TEST(WindowsProxy, CleanUpWithNothingSavedTouchesOnlyThisProgramsSetting) {
  // With nothing saved, the clean-up must decide from the registry alone; `changes` is empty
  // wherever the setting is not this program's.
  struct Case {
    std::string name;
    json before;
    std::vector<Call> changes;
    std::vector<std::string> lines;
    json after;
  } cases[] = {
      {"own leftover",
       {{"ProxyEnable", dword(1)}, {"ProxyServer", sz("127.0.0.1:5080")}, {"ProxyOverride", sz(kBypass)}},
       concat({{add("ProxyEnable", "REG_DWORD", "0"), del("ProxyServer"), del("ProxyOverride")}, kNotify}),
       {"Windows系统代理已禁用并清空配置", "验证Windows代理是否已清理...", "代理已正确禁用"},
       {{"ProxyEnable", dword(0)}}},
      {"the user's proxy", kUsers, {}, {"验证Windows代理是否已清理..."}, kUsers},
      {"the user's proxy, off", {{"ProxyEnable", dword(0)}, {"ProxyServer", sz("10.0.0.9:8080")}}, {},
       {"验证Windows代理是否已清理...", "代理已正确禁用"},
       {{"ProxyEnable", dword(0)}, {"ProxyServer", sz("10.0.0.9:8080")}}},
      {"nothing readable", json::object(), {}, {"验证Windows代理是否已清理...", "代理已正确禁用"},
       json::object()},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    Win w(c.before);
    ASSERT_TRUE(w.manager.cleanup().ok());
    const std::vector<Call> read_enable_only = {query("ProxyEnable")};
    // Without ProxyEnable a read ends after its first query, so such a case expects one query per
    // read instead of three.
    const auto& first_read = c.before.contains("ProxyEnable") ? kReadAll : read_enable_only;
    // The clean-up reads twice: once to decide on the switch-off and once to verify, with the
    // changes in between.
    EXPECT_EQ(w.fakes.log(), concat({first_read, c.changes, first_read}));
    // A proxy that is off gets the "correctly disabled" line even at the user's address, while one
    // that is on at that address gets no line after the heading.
    EXPECT_EQ(w.lines.lines, c.lines);
    EXPECT_EQ(w.values(), c.after);
  }
}

TEST(WindowsProxy, VerificationForcesOffOnlyThisProgramsSetting) {
  // Both rounds take the same path up to the forced write and differ only in its result.
  for (const bool force_fails : {false, true}) {
    SCOPED_TRACE(force_fails ? "forced write fails" : "forced write works");
    Win w(kUsers);
    ASSERT_TRUE(w.manager.set_system_proxy("127.0.0.1", 5080).ok());
    // The restore's writes exit 0 but keep nothing, so this program's setting is still on.
    json adds = json::array({json::object(), json::object(), json::object()});
    // A script list is used up one entry per run: three for the restore's switch, server and
    // bypass, then this one for the forced write. In the other round the list is used up by then
    // and the fourth write takes effect.
    if (force_fails) adds.push_back({{"status", 1}});
    w.fakes.update([&](json& s) { s["script"]["reg add"] = adds; });
    w.clear();
    auto got = w.manager.cleanup();
    // Emptied in both rounds, because the restore itself reported success and the slot is cleared
    // before the verification.
    EXPECT_EQ(w.manager.original_state(), std::nullopt);
    std::vector<std::string> want_lines = {"Windows系统代理已恢复到原始状态",
                                           "验证Windows代理是否已清理...",
                                           "警告: 代理仍然启用，尝试强制禁用..."};
    if (force_fails) {
      ASSERT_FALSE(got.ok());
      EXPECT_EQ(got.error(), "强制禁用代理失败");
    } else {
      ASSERT_TRUE(got.ok()) << got.error();
      want_lines.push_back("已强制禁用代理");
      // The forced write sets the switch to 0, which can be told apart from the 1 the set left
      // there.
      EXPECT_EQ(w.values()["ProxyEnable"], dword(0));
    }
    EXPECT_EQ(w.lines.lines, want_lines);
  }
}

TEST(WindowsProxy, RegistryQueryRule) {
  // Each case is the output of one query, split into lines, with the data expected from it.
  struct Case {
    std::vector<std::string> lines;
    std::optional<std::string> want;
  } cases[] = {
      {{"", kKey, "    ProxyServer    REG_SZ    a:1", ""}, "a:1"},
      {{"ProxyServer REG_SZ", "    ProxyServer    REG_SZ    later"}, "later"},
      {{"    ProxyServerX    REG_SZ    x", "    ProxyServer    REG_SZ    y"}, "x"},
      {{"    ProxyServer\tREG_SZ   many   blanks \there"}, "many blanks here"},
      {{"    ProxyOverride    REG_SZ    "}, std::nullopt},
      {{kKey}, std::nullopt},
  };
  // In the second case "ProxyServer REG_SZ" has only two pieces, so the next line supplies
  // "later". In the third the name is found inside ProxyServerX, and that first line wins with
  // "x". A line ending after its type gives nothing, and neither does the key line, which does not
  // hold the name.
  for (const auto& c : cases) {
    // The name to look for is taken from the last line: ProxyOverride if that line mentions it,
    // ProxyServer otherwise.
    const std::string name = c.lines.back().find("Override") != std::string::npos ? "ProxyOverride"
                                                                                  : "ProxyServer";
    EXPECT_EQ(windows::registry_value(c.lines, name), c.want) << c.lines.back();
  }
}

TEST(WindowsProxy, FailuresGiveTheirTexts) {
  // Each case breaks one step and names the exact text expected from it. A list such as an empty
  // object followed by status 1 lets the first write pass and fails the second.
  struct Case {
    std::string name;
    json before;
    bool set_first;  // the failure is in the clean-up after a set
    json script;
    std::string want;
    std::vector<Call> log;  // for failures that must write nothing
  } cases[] = {
      {"ProxyEnable missing: reg exits 1", json::object(), false, nullptr, "注册表查询失败",
       {query("ProxyEnable")}},
      {"ProxyEnable without data", {{"ProxyEnable", sz("")}}, false, nullptr, "未找到注册表值",
       {query("ProxyEnable")}},
      {"query fails", kUsers, false, {{"reg query", {{"status", 1}}}}, "注册表查询失败",
       {query("ProxyEnable")}},
      {"query hangs", kUsers, false, {{"reg query", {{"hang", true}}}},
       "查询注册表失败: timed out after 3 s", {query("ProxyEnable")}},
      {"write server", kUsers, false, {{"reg add", {{"status", 1}}}}, "设置Windows代理服务器失败", {}},
      {"write server hangs", kUsers, false, {{"reg add", {{"hang", true}}}},
       "设置代理服务器失败: timed out after 3 s", {}},
      {"write enable", kUsers, false, {{"reg add", json::array({json::object(), {{"status", 1}}})}},
       "启用Windows代理失败", {}},
      {"restore enable", kUsers, true, {{"reg add", {{"status", 1}}}}, "恢复Windows代理启用状态失败", {}},
      {"restore enable hangs", kUsers, true, {{"reg add", {{"hang", true}}}},
       "恢复代理启用状态失败: timed out after 3 s", {}},
      {"restore server", kUsers, true, {{"reg add", json::array({json::object(), {{"status", 1}}})}},
       "恢复Windows代理服务器失败", {}},
      {"switch-off of the own leftover",
       {{"ProxyEnable", dword(1)}, {"ProxyServer", sz("127.0.0.1:5080")}}, false,
       {{"reg add", {{"status", 1}}}}, "禁用Windows代理失败", {}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // The short bound turns a hanging tool into the "timed out after 3 s" text. Declared before
    // the Win because the proxy keeps a reference to it.
    process::PosixRunner runner(kHangBound);
    Win w(c.before, runner);
    // Chooses the operation under test. The check goes by the start of the case's name, so
    // renaming the switch-off case would make it run a set instead.
    const bool cleanup_case = c.set_first || c.name.starts_with("switch-off");
    if (c.set_first) {
      ASSERT_TRUE(w.manager.set_system_proxy("127.0.0.1", 5080).ok());
    }
    // Taken before the failure so that it can be compared afterwards; it is empty when no set came
    // first.
    const auto saved = w.manager.original_state();
    // Installed only after the preparing set, whose writes must succeed. A null script leaves the
    // tools working normally.
    if (!c.script.is_null()) w.fakes.update([&](json& s) { s["script"] = c.script; });
    w.clear();
    auto got = cleanup_case ? w.manager.cleanup() : w.manager.set_system_proxy("127.0.0.1", 5080);
    ASSERT_FALSE(got.ok());
    EXPECT_EQ(got.error(), c.want);
    if (!c.log.empty()) {
      // A failed read of ProxyEnable stops the set after that single query, before it writes or
      // saves something.
      EXPECT_EQ(w.fakes.log(), c.log);
      EXPECT_EQ(w.manager.original_state(), std::nullopt);
    }
    if (c.set_first) {
      // A failed restore must keep the saved state, so that a later clean-up can still bring the
      // user's setting back.
      EXPECT_EQ(w.manager.original_state(), saved);
    }
  }
}

TEST(WindowsProxy, StatusReport) {
  // The cases cover a readable setting, a switch value other than 1 and an empty registry.
  struct Case {
    json before;
    std::string report;
    std::vector<std::string> lines;
  } cases[] = {
      {kUsers, "代理启用: true\n代理服务器: 10.0.0.9:8080",
       {"=== 检查Windows代理状态 ===", "ProxyEnable: 0x1", "ProxyServer: 10.0.0.9:8080",
        "========================"}},
      {{{"ProxyEnable", dword(16)}}, "代理启用: false\n代理服务器: 未设置",
       {"=== 检查Windows代理状态 ===", "ProxyEnable: 0x10", "无法读取ProxyServer: 注册表查询失败",
        "========================"}},
      {json::object(), "代理启用: false\n代理服务器: 未设置",
       {"=== 检查Windows代理状态 ===", "无法读取ProxyEnable: 注册表查询失败",
        "无法读取ProxyServer: 注册表查询失败", "========================"}},
  };
  for (const auto& c : cases) {
    // With dword(16) the printed line shows the raw 0x10 while the report says false, because only
    // 0x1 counts as on.
    SCOPED_TRACE(c.report);
    Win w(c.before);
    EXPECT_EQ(w.manager.check_current_proxy_status(), c.report);
    EXPECT_EQ(w.lines.lines, c.lines);
    // Two queries and nothing else: the report does not read the bypass list, writes nothing, and
    // still asks for the server when the switch could not be read.
    EXPECT_EQ(w.fakes.log(), (std::vector<Call>{query("ProxyEnable"), query("ProxyServer")}));
  }
}

}  // namespace
