#pragma once
// The entry's command line: one option, -port.
#include <cstdint>
#include <string>
#include <vector>

namespace cmd {

struct Options {
  std::int64_t port = 35229;
};

enum class ParseOutcome { kRun, kHelp, kError };

// Parses the arguments after the program name. On kHelp and kError, message holds what goes to
// standard error (the reason, if any, then the usage text).
ParseOutcome ParseCommandLine(const std::vector<std::string>& args, Options& out,
                              std::string& message);

}  // namespace cmd
