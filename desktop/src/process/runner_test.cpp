/*
 * Runs a probe script through the runner and checks both what reached it and what came back:
 * arguments, descriptors, captured bytes, exit status, errors and time-outs. The probe's first
 * argument picks what it does; in report mode it answers in JSON, which report() parses. Tests of
 * hanging tools read a process id from a file and look it up in /proc afterwards, to see that the
 * process has really ended. Two tests swap descriptors of the test process itself, since that is
 * where a tool inherits from.
 */
#include "process/runner.h"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <signal.h>
#include <sys/stat.h>
#include <unistd.h>

#include <chrono>
#include <filesystem>
#include <fstream>
#include <nlohmann/json.hpp>
#include <sstream>
#include <thread>

#include "peer_process.h"

namespace {

using nlohmann::json;
using process::Command;
using process::PosixRunner;
using process::Streams;

const std::string kProbe = testpeer::Script("tool_probe.py");

Command probe(std::vector<std::string> args, Streams streams = Streams::kCapture) {
  return Command{kProbe, std::move(args), streams};
}

json report(process::Runner& runner, std::vector<std::string> args) {
  args.insert(args.begin(), {"report", "-"});
  auto r = runner.run(probe(args));
  EXPECT_TRUE(r.ok()) << (r.ok() ? "" : r.error());
  // With an empty object the caller's lookups fall back to their defaults, so the test goes on
  // without a parse error.
  if (!r.ok()) return json::object();
  EXPECT_TRUE(r->success()) << r->err;
  return json::parse(r->out);
}

std::string read_file(const std::string& path) {
  std::ifstream in(path);
  std::stringstream ss;
  ss << in.rdbuf();
  return ss.str();
}

// Waits (bounded) until a process is gone or a zombie no one will run again.
bool process_gone(pid_t pid) {
  // 500 rounds of 10 ms give a killed process about 5 s to disappear.
  for (int i = 0; i < 500; ++i) {
    std::ifstream stat("/proc/" + std::to_string(pid) + "/stat");
    if (!stat) return true;
    std::string text((std::istreambuf_iterator<char>(stat)), {});
    // The state letter stands two places after the bracket that closes the program name. The name
    // may hold brackets itself, so the last one counts: in "42 (a)b) Z 1" it is the one right
    // before " Z".
    const auto close = text.rfind(')');
    if (close != std::string::npos && close + 2 < text.size() && text[close + 2] == 'Z') return true;
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  }
  return false;
}

pid_t read_pid(const std::string& path) {
  const auto text = read_file(path);
  return text.empty() ? -1 : static_cast<pid_t>(std::stol(text));
}

TEST(Runner, ArgumentsArriveUnchangedWithoutAShell) {
  testpeer::TempDir dir;
  const std::string marker = dir.File("touched");
  const std::vector<std::string> args = {
      "two words", "it's \"quoted\"", "a;b", "$(touch " + marker + ")", "`touch " + marker + "`",
      "", "*", "x > " + marker, "\\back\\slash\\", "非ASCII"};
  PosixRunner runner;
  const json got = report(runner, args);
  EXPECT_EQ(got.value("argv0", ""), kProbe);
  EXPECT_EQ(got.value("args", std::vector<std::string>{}), args);
  EXPECT_FALSE(std::filesystem::exists(marker));
}

// Swaps the test process's own descriptor `target` for `fd` until destroyed.
class Redirect {
 public:
  // The old target is duplicated before dup2 replaces it; the destructor needs that copy to put it
  // back.
  Redirect(int target, int fd) : target_(target), saved_(dup(target)) { dup2(fd, target); }
  ~Redirect() {
    dup2(saved_, target_);
    close(saved_);
  }

 private:
  int target_;
  int saved_;
};

TEST(Runner, StandardInputIsAtEndAndNoDescriptorAboveTwoIsInherited) {
  // Our own standard input holds data and a descriptor without close-on-exec is open: the tool
  // must see neither.
  int fds[2];
  ASSERT_EQ(pipe(fds), 0);
  // The write end stays open, so a tool that inherited this pipe would read 7 bytes and then wait
  // instead of reaching the end.
  ASSERT_EQ(write(fds[1], "secret\n", 7), 7);
  Redirect in(0, fds[0]);
  const int leaky = open("/dev/null", O_RDONLY);
  ASSERT_GE(leaky, 3);

  PosixRunner runner;
  const json got = report(runner, {});
  EXPECT_TRUE(got.value("stdin_eof", false));
  // The defaults 0 and 1 differ, so a report without these fields fails the check; the -1 lists
  // below work the same way.
  EXPECT_EQ(got.value("stdin", json()).value("rdev", 0), got.value("null_rdev", 1));
  EXPECT_EQ(got.value("fds", std::vector<int>{-1}), std::vector<int>{});
  EXPECT_EQ(got.value("blocked", std::vector<int>{-1}), std::vector<int>{});
  EXPECT_NE(got.value("pgid", 0), getpgrp()) << "a tool runs in its own process group";
  close(leaky);
  close(fds[0]);
  close(fds[1]);
}

struct OutputCase {
  std::string name;
  std::string out_hex, err_hex;
  int status;
  std::string want_out, want_err;
  std::vector<std::string> want_lines;  // of the standard output
};

TEST(Runner, DecodesOutputsAndSplitsLines) {
  // In the invalid case ff can't occur in UTF-8 and c3 lacks its second byte, so each becomes one
  // U+FFFD and the line feed after c3 survives. The cut-off e2 82 gives one as well, not two. The
  // literals are split before b, which would otherwise be read as part of the hex escape.
  const OutputCase cases[] = {
      {"plain", "610a620a", "", 0, "a\nb\n", "", {"a", "b"}},
      {"crlf and last line without lf", "610d0a620d0a63", "", 0, "a\r\nb\r\nc", "", {"a", "b", "c"}},
      {"lone cr kept", "610d620d", "", 0, "a\rb\r", "", {"a\rb\r"}},
      {"empty lines", "0a0a78", "", 0, "\n\nx", "", {"", "", "x"}},
      {"invalid utf-8 replaced", "61ff62c30a", "e282", 0, "a\xEF\xBF\xBD" "b\xEF\xBF\xBD\n",
       "\xEF\xBF\xBD", {"a\xEF\xBF\xBD" "b\xEF\xBF\xBD"}},
      {"valid utf-8 kept", "e8aebee7bdae", "", 0, "设置", "", {"设置"}},
      {"non-zero status with standard error", "", "626164206e616d650a", 4, "", "bad name\n", {}},
  };
  PosixRunner runner;
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto r = runner.run(probe({"emit", c.out_hex, c.err_hex, std::to_string(c.status)}));
    ASSERT_TRUE(r.ok()) << r.error();
    EXPECT_TRUE(r->exited);
    EXPECT_EQ(r->status, c.status);
    EXPECT_EQ(r->success(), c.status == 0);
    EXPECT_EQ(r->out, c.want_out);
    EXPECT_EQ(r->err, c.want_err);
    EXPECT_EQ(process::split_lines(r->out), c.want_lines);
  }
}

TEST(Runner, EndBySignalIsAFailure) {
  PosixRunner runner;
  auto r = runner.run(probe({"die"}));
  ASSERT_TRUE(r.ok()) << r.error();
  EXPECT_FALSE(r->exited);
  EXPECT_EQ(r->status, SIGTERM);
  EXPECT_FALSE(r->success());
}

TEST(Runner, ToolThatCannotStartGivesTheSystemText) {
  testpeer::TempDir dir;
  const std::string not_executable = dir.File("plain");
  // The temporary stream closes the file at the end of the statement. The file gets no execute
  // bit, so the start is refused, as it is for a directory.
  std::ofstream(not_executable) << "#!/bin/sh\n";
  struct Case {
    std::string program, want;
  } cases[] = {
      {dir.File("missing"), "No such file or directory"},
      {not_executable, "Permission denied"},
      {dir.Path(), "Permission denied"},
  };
  PosixRunner runner;
  for (const auto& c : cases) {
    auto r = runner.run(Command{c.program, {}});
    ASSERT_FALSE(r.ok()) << c.program;
    EXPECT_EQ(r.error(), c.want) << c.program;
  }
}

TEST(Runner, KeepsOneMebibytePerStreamAndReadsTheRest) {
  PosixRunner runner;
  // This asks for 3145745 bytes against a cap of 1048576. A runner that stopped reading at the cap
  // would leave the tool stuck on a full pipe until the deadline.
  auto r = runner.run(probe({"flood", std::to_string(3 * 1024 * 1024 + 17)}));
  ASSERT_TRUE(r.ok()) << r.error();
  EXPECT_TRUE(r->success());
  EXPECT_EQ(r->out, std::string(process::kStreamCap, 'x'));
  EXPECT_EQ(r->err, std::string(process::kStreamCap, 'x'));
}

TEST(Runner, HangingToolsAreKilledWithTheirProcessGroup) {
  struct Case {
    std::string mode;
    Streams streams;
  } cases[] = {{"hang", Streams::kCapture},
               {"hang", Streams::kInherit},
               {"hang-child", Streams::kCapture}};  // the tool exits, its child holds the pipes
  // The deadline also ends the hang-child run: the tool's own exit is not enough while its child
  // holds the pipes.
  PosixRunner runner(std::chrono::seconds(1));
  for (const auto& c : cases) {
    SCOPED_TRACE(c.mode);
    testpeer::TempDir dir;
    const auto pidfile = dir.File("pid");
    auto r = runner.run(probe({c.mode, pidfile}, c.streams));
    ASSERT_FALSE(r.ok());
    EXPECT_EQ(r.error(), "timed out after 1 s");
    const pid_t pid = read_pid(pidfile);
    ASSERT_GT(pid, 0);
    EXPECT_TRUE(process_gone(pid));
  }
}

TEST(Runner, TheApplicationBoundIsTenSeconds) {
  testpeer::TempDir dir;
  auto r = process::default_runner().run(probe({"hang", dir.File("pid")}));
  ASSERT_FALSE(r.ok());
  EXPECT_EQ(r.error(), "timed out after 10 s");
  EXPECT_TRUE(process_gone(read_pid(dir.File("pid"))));
}

TEST(Runner, InheritedOutputsGoWhereOursGo) {
  testpeer::TempDir dir;
  const auto path = dir.File("outputs");
  const int file = open(path.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0600);
  ASSERT_GE(file, 0);
  // The result outlives the inner block, so both descriptors are back in place before a failed
  // check prints; otherwise its message would land in the file.
  process::RunResult r = common::Err{"not run"};
  {
    // dup2 leaves close-on-exec off on 1 and 2, so they pass to the tool although the file was
    // opened with it. Both share one file offset, so the second text follows the first.
    Redirect out(1, file);
    Redirect err(2, file);
    PosixRunner runner;
    r = runner.run(probe({"emit", "6f75740a", "6572720a", "0"}, Streams::kInherit));
  }
  close(file);
  ASSERT_TRUE(r.ok()) << r.error();
  EXPECT_TRUE(r->success());
  EXPECT_EQ(r->out, "");
  EXPECT_EQ(r->err, "");
  EXPECT_EQ(read_file(path), "out\nerr\n");
}

}  // namespace
