/*
 * Drives the proxy manager with the real gsettings in a temporary home and compares the stored
 * texts before and after. A typical test writes the user's settings, lets the manager set its own
 * address, then restores and reads everything back. Messages collect in lines_, which tests clear
 * after their setup so that only the step under test is compared. One test wraps the runner to
 * record the exact calls, and another switches to a backend where writes do not last.
 */
#include "proxy_manager/linux_proxy.h"

#include <gtest/gtest.h>
#include <stdlib.h>
#include <sys/stat.h>

#include <fstream>

#include "proxy_manager/proxy_manager.h"
#include "proxy_manager/testing/fake_tools.h"

namespace {

using proxy_manager::ProxyManager;
using proxy_manager::testing::Call;
using proxy_manager::testing::Lines;
using proxy_manager::testing::RecordingRunner;
namespace linux_desktop = proxy_manager::linux_desktop;

const char* kProxy = "org.gnome.system.proxy";
const char* kSocks = "org.gnome.system.proxy.socks";

// The real gsettings on a key file in a private home, with no session bus.
class Gsettings : public ::testing::Test {
 public:
  struct Setting {
    std::string mode, host, port;
    bool operator==(const Setting&) const = default;
  };

 protected:
  void SetUp() override {
    // SetUp runs before each test of the fixture and sets the backend again, so the test that
    // switches it to memory does not affect the next one.
    setenv("GSETTINGS_BACKEND", "keyfile", 1);
    setenv("HOME", home_.Path().c_str(), 1);
    setenv("XDG_CONFIG_HOME", home_.File("config").c_str(), 1);
    unsetenv("DBUS_SESSION_BUS_ADDRESS");
  }

  static std::string get(const char* schema, const char* key) {
    auto r = process::default_runner().run({"/usr/bin/gsettings", {"get", schema, key}});
    EXPECT_TRUE(r.ok() && r->success());
    const auto lines = process::split_lines(r.ok() ? r->out : "");
    return lines.empty() ? "" : lines.front();
  }
  static void put(const char* schema, const char* key, const std::string& value) {
    auto r = process::default_runner().run({"/usr/bin/gsettings", {"set", schema, key, value}});
    ASSERT_TRUE(r.ok() && r->success()) << value;
  }
  static Setting current() { return {get(kProxy, "mode"), get(kSocks, "host"), get(kSocks, "port")}; }
  static void write(const Setting& s) {
    put(kSocks, "host", s.host);
    put(kSocks, "port", s.port);
    put(kProxy, "mode", s.mode);
  }
  // A fresh manager has nothing saved yet, which the switch-off test depends on.
  std::unique_ptr<ProxyManager> manager(process::Runner& runner = process::default_runner()) {
    return std::make_unique<ProxyManager>(
        std::make_unique<linux_desktop::LinuxProxy>(linux_desktop::Tools{}, runner, lines_.print()));
  }

  testpeer::TempDir home_;
  Lines lines_;
};

const Gsettings::Setting kOwn{"'manual'", "'127.0.0.1'", "5080"};

TEST_F(Gsettings, SetThenRestoreReturnsEachTextExactly) {
  // A string that holds a single quote is printed in double quotes, so it has to come back as it
  // was read; printed_string would give 'it\'s' instead. The host '::1' is saved as '::1':9050 and
  // parted again at the last colon. The ports include both ends of the range, 0 and 65535.
  const Setting cases[] = {
      {"'none'", "''", "0"},
      {"'auto'", "'proxy.example'", "1080"},
      {"'manual'", "'::1'", "9050"},
      {"'none'", "\"it's\"", "1"},
      {"'manual'", "'a\\\\b'", "65535"},
  };
  for (const auto& original : cases) {
    SCOPED_TRACE(original.mode + " " + original.host + " " + original.port);
    write(original);
    auto m = manager();
    lines_.lines.clear();
    ASSERT_TRUE(m->set_system_proxy("127.0.0.1", 5080).ok());
    EXPECT_EQ(current(), kOwn);
    ASSERT_TRUE(m->cleanup().ok());
    EXPECT_EQ(current(), original);
    EXPECT_EQ(lines_.lines, (std::vector<std::string>{"Linux系统代理已设置为: 127.0.0.1:5080",
                                                      "Linux系统代理已恢复到原始状态"}));
  }
}

TEST_F(Gsettings, ReadsThenWritesHostPortModeEachReadBack) {
  write({"'auto'", "'::1'", "1080"});
  RecordingRunner runner(process::default_runner());
  auto m = manager(runner);
  ASSERT_TRUE(m->set_system_proxy("127.0.0.1", 5080).ok());
  proxy_manager::OriginalProxyState saved;
  saved.enabled = false;
  saved.mode = "'auto'";
  // Host and port keep their printed form here, quotes included; enabled is false because the mode
  // is 'auto' and not 'manual'.
  saved.server = "'::1':1080";
  EXPECT_EQ(m->original_state(), saved);
  const Call get_mode = {"gsettings", "get", kProxy, "mode"};
  const Call get_host = {"gsettings", "get", kSocks, "host"};
  const Call get_port = {"gsettings", "get", kSocks, "port"};
  // Three reads save the old state, then three writes each have their read-back: 3 + 3 * 2 = 9
  // calls.
  EXPECT_EQ(runner.calls(),
            (std::vector<Call>{get_mode, get_host, get_port,
                               {"gsettings", "set", kSocks, "host", "'127.0.0.1'"}, get_host,
                               {"gsettings", "set", kSocks, "port", "5080"}, get_port,
                               {"gsettings", "set", kProxy, "mode", "'manual'"}, get_mode}));
  EXPECT_EQ(m->check_current_proxy_status(), "非Windows系统");
  EXPECT_EQ(runner.calls().size(), 9u) << "the status report runs no tool";
}

TEST_F(Gsettings, SwitchOffWithNothingSavedTouchesOnlyThisProgramsSetting) {
  // A setting is own only when the mode is 'manual' and host and port both match, so the third
  // case, with the mode 'none', is left alone and prints nothing.
  struct Case {
    std::string name;
    Setting before, after;
    std::vector<std::string> lines;
  } cases[] = {
      {"own leftover: the mode stays", kOwn, {"'manual'", "''", "0"}, {"Linux系统代理已禁用"}},
      {"the user's proxy", {"'manual'", "'10.0.0.1'", "3128"}, {"'manual'", "'10.0.0.1'", "3128"}, {}},
      {"own host and port, proxy off", {"'none'", "'127.0.0.1'", "5080"},
       {"'none'", "'127.0.0.1'", "5080"}, {}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    write(c.before);
    lines_.lines.clear();
    ASSERT_TRUE(manager()->restore_system_proxy().ok());
    EXPECT_EQ(current(), c.after);
    EXPECT_EQ(lines_.lines, c.lines);
  }
}

TEST_F(Gsettings, OwnLeftoverIsSavedWithoutTexts) {
  write(kOwn);
  auto m = manager();
  ASSERT_TRUE(m->set_system_proxy("127.0.0.1", 5080).ok());
  // Saving the leftover as found would make the cleanup write this program's address back. The
  // empty state sends restore() down its switch-off branch, which clears host and port and leaves
  // the mode.
  EXPECT_EQ(m->original_state(), proxy_manager::OriginalProxyState{});
  ASSERT_TRUE(m->cleanup().ok());
  EXPECT_EQ(current(), (Setting{"'manual'", "''", "0"}));
}

TEST_F(Gsettings, ValuesThatDoNotStickFailTheWrites) {
  write({"'auto'", "'h'", "1"});
  auto m = manager();
  ASSERT_TRUE(m->set_system_proxy("127.0.0.1", 5080).ok());
  lines_.lines.clear();
  // Each gsettings run keeps its writes in its own memory: every write exits 0, none sticks.
  setenv("GSETTINGS_BACKEND", "memory", 1);
  auto restore = m->restore_system_proxy();
  ASSERT_FALSE(restore.ok());
  // Restoring stops at its first write, the host, because 'h' does not read back. Nothing is
  // printed, since the message comes only after the last write.
  EXPECT_EQ(restore.error(), "恢复Linux代理失败");
  auto set = m->set_system_proxy("127.0.0.1", 5080);
  ASSERT_FALSE(set.ok());
  EXPECT_TRUE(set.error().starts_with("设置Linux SOCKS代理失败: ")) << set.error();
  EXPECT_TRUE(lines_.lines.empty());
}

TEST_F(Gsettings, PlatformManagerRunsGsettingsByItsAbsolutePath) {
  // A gsettings earlier on PATH must not be the one that runs.
  const std::string decoy = home_.File("gsettings");
  // The decoy exits with 1, so a lookup through PATH would make the first write fail and the test
  // with it.
  std::ofstream(decoy) << "#!/bin/sh\necho decoy >&2\nexit 1\n";
  chmod(decoy.c_str(), 0755);
  setenv("PATH", (home_.Path() + ":" + getenv("PATH")).c_str(), 1);
  write({"'none'", "''", "0"});
  auto m = proxy_manager::make_platform_proxy_manager();
  ASSERT_TRUE(m->set_system_proxy("127.0.0.1", 5080).ok());
  EXPECT_EQ(current(), kOwn);
  ASSERT_TRUE(m->cleanup().ok());
  EXPECT_EQ(current(), (Setting{"'none'", "''", "0"}));
}

TEST(LinuxProxy, PrintedStrings) {
  EXPECT_EQ(linux_desktop::printed_string("127.0.0.1"), "'127.0.0.1'");
  // Eight characters, two of them escaped, plus the two outer quotes make twelve.
  EXPECT_EQ(linux_desktop::printed_string("it's a\\b"), "'it\\'s a\\\\b'");
  EXPECT_EQ(linux_desktop::printed_string(""), "''");
}

}  // namespace
