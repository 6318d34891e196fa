/*
 * Turns the arguments after the program name into a port or a message for the caller to print.
 * ParseCommandLine walks them left to right, splits each at the first '=' and has parseInt check
 * the value. Help or an error ends the walk at once, leaving any port accepted earlier in out.
 */
#include "cmd/cli.h"

#include <charconv>

namespace cmd {

namespace {

constexpr const char* kUsage =
    "Usage of tavro-client-darwin:\n"
    "  -port int\n"
    "    \tAPI 服务端口 (default 35229)\n";

// The whole text must be one number: "80x", "" and "+" all fail. std::from_chars takes no plus
// sign, so it is skipped first.
bool parseInt(const std::string& s, std::int64_t& out) {
  const char* first = s.data();
  const char* last = s.data() + s.size();
  if (first != last && *first == '+') ++first;
  if (first == last) return false;
  auto [ptr, ec] = std::from_chars(first, last, out);
  return ec == std::errc() && ptr == last;
}

}  // namespace

ParseOutcome ParseCommandLine(const std::vector<std::string>& args, Options& out,
                              std::string& message) {
  for (std::size_t i = 0; i < args.size(); ++i) {
    const std::string& a = args[i];
    // Options end at the first argument that is not one, or after "--"; the rest is ignored.
    if (a.size() < 2 || a[0] != '-') break;
    if (a == "--") break;
    std::string name = a.substr(a[1] == '-' ? 2 : 1);
    std::string value;
    bool hasValue = false;
    if (auto eq = name.find('='); eq != std::string::npos) {
      value = name.substr(eq + 1);
      name.resize(eq);
      hasValue = true;
    }
    if (name == "h" || name == "help") {
      message = kUsage;
      return ParseOutcome::kHelp;
    }
    if (name != "port") {
      message = "flag provided but not defined: -" + name + "\n" + kUsage;
      return ParseOutcome::kError;
    }
    if (!hasValue) {
      if (i + 1 >= args.size()) {
        message = "flag needs an argument: -port\n" + std::string(kUsage);
        return ParseOutcome::kError;
      }
      // Taking the next argument whole lets "-port -1" read -1 as the value, not as an option.
      value = args[++i];
    }
    std::int64_t port = 0;
    if (!parseInt(value, port)) {
      message = "invalid value \"" + value + "\" for flag -port: parse error\n" + kUsage;
      return ParseOutcome::kError;
    }
    out.port = port;
  }
  return ParseOutcome::kRun;
}

}  // namespace cmd
