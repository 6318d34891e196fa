/*
 * Runs the logger with a fixed UTC clock and a sink that stores lines, so whole lines can be
 * compared exactly. The cases cover the line layout, filtering by threshold, the cut of long
 * arguments and the reading of level names.
 */
#include "pkg/logger/logger.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

namespace {

struct Captured {
  std::vector<std::string> lines;
  // The sink holds this, so the Captured must stay in place and outlive the logger. Logger has a
  // mutex and cannot be moved; returning it works because it is constructed directly in the
  // caller's variable.
  logger::Logger make(logger::Level threshold) {
    // 2026-01-17 16:03:51 UTC
    auto fixed = std::chrono::system_clock::time_point(std::chrono::seconds(1768665831));
    return logger::Logger(
        threshold, [fixed] { return fixed; },
        [this](std::string_view l) { lines.emplace_back(l); }, true);
  }
};

TEST(Logger, LineFormat) {
  Captured c;
  auto log = c.make(logger::INFO);
  log.Info("SOCKS5 服务器启动在端口 %d", 5080);
  // A message that brings its own newline gets no second one, while the empty message below still
  // gets one.
  log.Info("already ends\n");
  log.Warn("");
  ASSERT_EQ(c.lines.size(), 3u);
  EXPECT_EQ(c.lines[0], "2026/01/17 16:03:51 [2026-01-17 16:03:51] [INFO] SOCKS5 服务器启动在端口 5080\n");
  EXPECT_EQ(c.lines[1], "2026/01/17 16:03:51 [2026-01-17 16:03:51] [INFO] already ends\n");
  EXPECT_EQ(c.lines[2], "2026/01/17 16:03:51 [2026-01-17 16:03:51] [WARN] \n");
}

TEST(Logger, Threshold) {
  Captured c;
  auto log = c.make(logger::WARN);
  log.Debug("d");
  log.Info("i");
  log.Warn("w");
  log.Error("e");
  ASSERT_EQ(c.lines.size(), 2u);
  EXPECT_NE(c.lines[0].find("[WARN] w"), std::string::npos);
  EXPECT_NE(c.lines[1].find("[ERROR] e"), std::string::npos);

  Captured silent;
  auto fatal = silent.make(logger::FATAL);
  fatal.Error("nothing logs at FATAL, so this threshold silences everything");
  EXPECT_TRUE(silent.lines.empty());
}

TEST(Logger, OutsideTextsAreCut) {
  Captured c;
  auto log = c.make(logger::INFO);
  const std::string huge(1 << 20, 'x');
  // A three-byte character across the bound is kept whole or not at all.
  const std::string straddling = std::string(1023, 'a') + "\xe4\xb8\xad" + "tail";
  log.Info("认证失败: %s", huge);
  log.Info("%v|%s|%d", std::string_view(straddling), "short", 1234567);
  // Exactly at the bound, so nothing is cut or marked.
  log.Info("%s", std::string(1024, 'y'));
  ASSERT_EQ(c.lines.size(), 3u);
  const std::string prefix = "2026/01/17 16:03:51 [2026-01-17 16:03:51] [INFO] ";
  EXPECT_EQ(c.lines[0], prefix + "认证失败: " + std::string(1024, 'x') + "...[cut, 1048576 bytes]\n");
  EXPECT_EQ(c.lines[1], prefix + std::string(1023, 'a') + "...[cut, 1030 bytes]|short|1234567\n");
  EXPECT_EQ(c.lines[2], prefix + std::string(1024, 'y') + "\n");
}

TEST(Logger, LevelNames) {
  struct Row { const char* name; logger::Level want; };
  // WARNING is not an accepted spelling of WARN; like other unknown names it falls back to INFO,
  // 1.
  for (auto [name, want] : {Row{"DEBUG", 0}, Row{"debug", 0}, Row{"Debug", 0}, Row{"info", 1},
                            Row{"WARN", 2}, Row{"error", 3}, Row{"FATAL", 4}, Row{"", 1},
                            Row{"WARNING", 1}, Row{"verbose", 1}}) {
    EXPECT_EQ(logger::ParseLevel(name), want) << name;
  }
  EXPECT_EQ(logger::LevelName(3), "ERROR");
}

}  // namespace
