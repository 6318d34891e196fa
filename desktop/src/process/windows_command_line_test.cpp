/*
 * Checks the quoting twice: against a table of fixed texts, then by building a whole line and
 * having a script split it again. The table's arguments feed both tests, so a case added there is
 * also checked by the round trip.
 */
#include "process/windows_command_line.h"

#include <gtest/gtest.h>

#include <nlohmann/json.hpp>

#include "peer_process.h"
#include "process/runner.h"

namespace {

struct QuoteCase {
  std::string arg, want;
};

const QuoteCase kQuoteCases[] = {
    {"plain", "plain"},
    {"", "\"\""},
    {"two words", "\"two words\""},
    {"tab\there", "\"tab\there\""},
    {"line\nfeed", "\"line\nfeed\""},
    {"say \"hi\"", "\"say \\\"hi\\\"\""},
    {"a\"b", "a\\\"b"},
    {"C:\\dir\\file", "C:\\dir\\file"},
    {"C:\\dir\\", "C:\\dir\\"},                  // unquoted: a trailing backslash stays single
    {"C:\\my dir\\", "\"C:\\my dir\\\\\""},      // quoted: doubled before the closing quote
    {"a\\\"b", "a\\\\\\\"b"},                    // backslash before a quote: 2n+1
    {"\\\\server\\share x", "\"\\\\server\\share x\""},  // not before a quote: unchanged
    {"localhost;127.*;<local>", "localhost;127.*;<local>"},
    {"& {[Microsoft.Win32.Registry]::SetValue('K', 'V', 1, 'DWord')}",
     "\"& {[Microsoft.Win32.Registry]::SetValue('K', 'V', 1, 'DWord')}\""},
};

TEST(WindowsCommandLine, QuotesEachArgument) {
  for (const auto& c : kQuoteCases) {
    EXPECT_EQ(process::quote_windows_argument(c.arg), c.want) << c.arg;
  }
}

TEST(WindowsCommandLine, SplitsBackIntoTheSameArguments) {
  const std::string program = "C:\\Windows\\System32\\reg.exe";
  std::vector<std::string> args;
  for (const auto& c : kQuoteCases) args.push_back(c.arg);
  // These add the shortest and the most mixed inputs. The last holds no blank, so it stays
  // unquoted and keeps its two backslashes undoubled.
  args.insert(args.end(), {"\\", "\"", "\\\\\"\\\\", " ", "trailing\\\\"});
  const auto line = process::windows_command_line(program, args);

  process::PosixRunner runner;
  // The whole line travels as one argument, which the runner passes on unchanged, so only the
  // script splits it.
  auto r = runner.run({testpeer::Script("windows_argv.py"), {line}});
  ASSERT_TRUE(r.ok()) << r.error();
  ASSERT_TRUE(r->success()) << r->err;
  std::vector<std::string> want = {program};
  want.insert(want.end(), args.begin(), args.end());
  EXPECT_EQ(nlohmann::json::parse(r->out).get<std::vector<std::string>>(), want) << line;
}

TEST(WindowsCommandLine, ProgramWithBlanksIsQuoted) {
  // Without the quotes the program name would end at the first blank, as C:\Program.
  EXPECT_EQ(process::windows_command_line("C:\\Program Files\\t.exe", {"a"}),
            "\"C:\\Program Files\\t.exe\" a");
}

}  // namespace
