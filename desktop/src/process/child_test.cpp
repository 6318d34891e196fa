/*
 * Checks spawn and the Child handle against real processes. A probe script either reports what it
 * was started with as JSON or writes a file and hangs, and the tests wait for that file before
 * they judge or kill the child.
 */
#include "process/child.h"

#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <chrono>
#include <filesystem>
#include <fstream>
#include <nlohmann/json.hpp>
#include <thread>

#include "peer_process.h"

namespace {

using nlohmann::json;

const std::string kProbe = testpeer::Script("tool_probe.py");

// Polls for up to 1000 x 10 ms, about ten seconds; if the file never appears the result is an
// empty string.
std::string wait_for_file(const std::string& path) {
  for (int i = 0; i < 1000 && !std::filesystem::exists(path); ++i) {
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  }
  std::ifstream in(path);
  return std::string((std::istreambuf_iterator<char>(in)), {});
}

TEST(Child, GetsExactlyItsArgumentsNullOutputsAndOurInputDirectoryAndGroup) {
  int fds[2];
  // These descriptors are not close-on-exec, so the empty fds list expected below depends on
  // launch closing them.
  ASSERT_EQ(pipe(fds), 0);
  const int saved_in = dup(0);
  // A pipe as our standard input has an inode of its own, which the report can be matched against.
  dup2(fds[0], 0);
  struct stat our_in {};
  fstat(0, &our_in);

  testpeer::TempDir dir;
  const auto out = dir.File("report");
  const std::vector<std::string> args = {"report", out, "-port", "35229", "a b;$(x)"};
  auto child = process::spawn(kProbe, args);
  dup2(saved_in, 0);
  close(saved_in);
  close(fds[0]);
  ASSERT_TRUE(child.ok()) << child.error();
  // Must come before the wait for the report, since this is the last open write end.
  close(fds[1]);  // the child's read of its standard input ends
  const json got = json::parse(wait_for_file(out));
  EXPECT_TRUE(child->wait());

  EXPECT_EQ(got.value("argv0", ""), kProbe);
  // The first two arguments steer the probe; the last one would be altered if a shell saw it.
  EXPECT_EQ(got.value("args", std::vector<std::string>{}),
            std::vector<std::string>(args.begin() + 2, args.end()));
  // The defaults 0 and 1 differ, so a report lacking both fields fails.
  EXPECT_EQ(got["stdout"].value("rdev", 0), got.value("null_rdev", 1));
  EXPECT_EQ(got["stderr"].value("rdev", 0), got.value("null_rdev", 1));
  EXPECT_EQ(got["stdin"].value("ino", 0u), our_in.st_ino);
  EXPECT_EQ(got.value("cwd", ""), std::filesystem::current_path().string());
  EXPECT_EQ(got.value("pgid", 0), getpgrp());
  EXPECT_EQ(got.value("fds", std::vector<int>{-1}), std::vector<int>{});
}

TEST(Child, IsKilledAndReapedThroughItsHandle) {
  testpeer::TempDir dir;
  auto child = process::spawn(kProbe, {"hang", dir.File("pid")});
  ASSERT_TRUE(child.ok()) << child.error();
  EXPECT_FALSE(wait_for_file(dir.File("pid")).empty());
  EXPECT_TRUE(child->kill());
  EXPECT_TRUE(child->wait());
  // Once reaped, the pid is no longer ours to signal.
  EXPECT_FALSE(child->kill());
  EXPECT_FALSE(child->wait());
}

TEST(Child, MissingProgramGivesTheSystemText) {
  auto child = process::spawn("./no-such-program-here", {"-port", "35229"});
  ASSERT_FALSE(child.ok());
  EXPECT_EQ(child.error(), "No such file or directory");
}

}  // namespace
