/*
 * Checks that operations on one ProxyManager take turns, that a final clean-up closes it, and that
 * the process-wide manager is made once. The first two tests run the macOS variant against fake
 * tools through a gate, which stops the set just before its switch-on. A second thread then starts
 * a competing operation, and the test checks that it runs no tool while the set is held. After the
 * release both threads are joined, and only then are their results and the fake state read.
 */
#include "proxy_manager/proxy_manager.h"

#include <gtest/gtest.h>

#include <thread>

#include "proxy_manager/macos_proxy.h"
#include "proxy_manager/testing/fake_tools.h"

namespace {

using nlohmann::json;
using proxy_manager::ProxyManager;
using proxy_manager::testing::Call;
using proxy_manager::testing::FakeTools;
using proxy_manager::testing::GatedRunner;
using proxy_manager::testing::Lines;

// Serves both as the starting state of the fake tools and as the state expected back after a
// restore or clean-up.
const json kUsers = {{"enabled", true}, {"server", "10.0.0.9"}, {"port", 1080}};
const json kOwn = {{"enabled", true}, {"server", "127.0.0.1"}, {"port", 5080}};

json mac_state() {
  // The route leads to en0 and the port list ties en0 to Wi-Fi, so Wi-Fi is the service whose
  // entry the tests compare.
  return {{"route", "interface: en0\n"},
          {"hardware_ports", "Hardware Port: Wi-Fi\nDevice: en0\n"},
          {"socks", {{"Wi-Fi", kUsers}}}};
}

// Holds the set's switch-on, between its two changing runs.
bool is_switch_on(const process::Command& c) {
  // The size is tested first so that the indexes are in range; args[1], the service, is not
  // compared.
  return c.args.size() == 3 && c.args[0] == "-setsocksfirewallproxystate" && c.args[2] == "on";
}

// Member order matters: the manager's proxy is given the gate and a printer that points at lines,
// so both are built before it and destroyed after it.
struct Held {
  Held()
      : fakes(mac_state()),
        gate(process::default_runner(), is_switch_on),
        manager(std::make_unique<proxy_manager::macos::MacosProxy>(fakes.macos(), gate,
                                                                   lines.print())) {}
  FakeTools fakes;
  Lines lines;
  GatedRunner gate;
  ProxyManager manager;
};

// Opens the gate when a test ends early, before its threads are joined.
struct ReleaseOnExit {
  GatedRunner& gate;
  // After a normal release this only sets the flag again.
  ~ReleaseOnExit() { gate.release(); }
};

// Gives a queued operation time to run tools if nothing held it back.
void let_others_run() { std::this_thread::sleep_for(std::chrono::milliseconds(300)); }

TEST(ProxyManagerLock, RestoreArrivingDuringASetWaitsThenPutsTheOriginalBack) {
  Held h;
  // Starting as an error keeps an operation that never ran from passing for a success.
  common::Status set = common::Err{"not run"};
  common::Status restore = common::Err{"not run"};
  std::jthread setter([&] { set = h.manager.set_system_proxy("127.0.0.1", 5080); });
  std::jthread restorer;
  // Declared after both threads so that it is destroyed before them: a jthread joins in its
  // destructor, and after a failed ASSERT that join would wait for a set still held at the gate.
  ReleaseOnExit guard{h.gate};
  ASSERT_TRUE(h.gate.wait_held());
  restorer = std::jthread([&] { restore = h.manager.restore_system_proxy(); });
  let_others_run();
  // The held run itself is not counted, so zero means the restore has started no tool.
  EXPECT_EQ(h.gate.runs_while_held(), 0);
  h.gate.release();
  // The threads write set and restore without a lock, so both are joined before the values are
  // read.
  setter.join();
  restorer.join();
  ASSERT_TRUE(set.ok()) << set.error();
  ASSERT_TRUE(restore.ok()) << restore.error();
  EXPECT_EQ(h.fakes.state()["socks"]["Wi-Fi"], kUsers);
  const auto log = h.fakes.log();
  ASSERT_FALSE(log.empty());
  EXPECT_EQ(log.back(), (Call{"networksetup", "-setsocksfirewallproxy", "Wi-Fi", "10.0.0.9", "1080"}));
}

TEST(ProxyManagerLock, FinalCleanUpWaitsForTheRunningSetAndStopsLaterOnes) {
  Held h;
  common::Status set = common::Err{"not run"};
  common::Status final_cleanup = common::Err{"not run"};
  std::jthread setter([&] { set = h.manager.set_system_proxy("127.0.0.1", 5080); });
  std::jthread closer;
  ReleaseOnExit guard{h.gate};
  ASSERT_TRUE(h.gate.wait_held());
  closer = std::jthread([&] { final_cleanup = h.manager.final_cleanup(); });
  // final_cleanup cannot return while the set is held, so its start is seen by polling closed(),
  // for about 2000 x 5 ms = 10 s at the least before giving up.
  for (int i = 0; i < 2000 && !h.manager.closed(); ++i) {
    std::this_thread::sleep_for(std::chrono::milliseconds(5));
  }
  ASSERT_TRUE(h.manager.closed());

  // A set after the start of the final clean-up neither waits nor runs anything.
  auto late = h.manager.set_system_proxy("127.0.0.1", 5080);
  ASSERT_FALSE(late.ok());
  EXPECT_EQ(late.error(), "应用正在退出，未设置系统代理");
  let_others_run();
  // Covers both the refused set and the clean-up that is still waiting.
  EXPECT_EQ(h.gate.runs_while_held(), 0);

  h.gate.release();
  setter.join();
  closer.join();
  ASSERT_TRUE(set.ok()) << set.error();
  ASSERT_TRUE(final_cleanup.ok()) << final_cleanup.error();
  EXPECT_EQ(h.fakes.state()["socks"]["Wi-Fi"], kUsers);
  EXPECT_EQ(h.manager.original_state(), std::nullopt);

  // Emptied so that an entry found below could only come from the set made after closing.
  h.fakes.clear_log();
  auto after = h.manager.set_system_proxy("127.0.0.1", 5080);
  ASSERT_FALSE(after.ok());
  EXPECT_EQ(after.error(), "应用正在退出，未设置系统代理");
  EXPECT_TRUE(h.fakes.log().empty());
  EXPECT_EQ(h.fakes.state()["socks"]["Wi-Fi"], kUsers);
}

// A variant that only says which manager answered.
class Named : public proxy_manager::SystemProxy {
 public:
  explicit Named(std::string name) : name_(std::move(name)) {}
  common::Result<proxy_manager::OriginalProxyState> read_current() override {
    return proxy_manager::OriginalProxyState{};
  }
  bool is_own(const proxy_manager::OriginalProxyState&) const override { return false; }
  common::Status apply(const std::string&, const std::string&, uint16_t) override {
    return common::ok_status();
  }
  common::Status restore(const proxy_manager::OriginalProxyState&) override {
    return common::ok_status();
  }
  common::Status switch_off_own() override { return common::ok_status(); }
  // check_current_proxy_status passes this text on, which lets the test tell one manager from
  // another.
  std::string status_report() override { return name_; }

 private:
  std::string name_;
};

TEST(ProxyManagerInstance, MadeOnFirstUseByThePresetMaker) {
  ASSERT_TRUE(proxy_manager::preset_proxy_manager(
      [] { return std::make_unique<ProxyManager>(std::make_unique<Named>("first")); }));
  auto& m = proxy_manager::PROXY_MANAGER();
  EXPECT_EQ(m.check_current_proxy_status(), "first");
  EXPECT_EQ(&proxy_manager::PROXY_MANAGER(), &m);
  // Once the manager exists a preset is refused, and the manager in use stays the first.
  EXPECT_FALSE(proxy_manager::preset_proxy_manager(
      [] { return std::make_unique<ProxyManager>(std::make_unique<Named>("second")); }));
  EXPECT_EQ(proxy_manager::PROXY_MANAGER().check_current_proxy_status(), "first");
}

}  // namespace
