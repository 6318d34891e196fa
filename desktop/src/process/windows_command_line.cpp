/*
 * Builds a child's command line by quoting each argument on its own; backslashes are held back in
 * a counter until the character after them decides whether they are doubled.
 */
#include "process/windows_command_line.h"

namespace process {

std::string quote_windows_argument(std::string_view arg) {
  const bool quoted = arg.empty() || arg.find_first_of(" \t\n\v") != std::string_view::npos;
  std::string out;
  if (quoted) out.push_back('"');
  std::size_t backslashes = 0;
  for (char c : arg) {
    if (c == '\\') {
      ++backslashes;
      continue;
    }
    if (c == '"') {
      // One pending backslash becomes 2 * 1 + 1 = 3: two read back as one, the third escapes the
      // quote.
      out.append(2 * backslashes + 1, '\\');
    } else {
      out.append(backslashes, '\\');
    }
    backslashes = 0;
    out.push_back(c);
  }
  // Trailing backslashes would escape the closing quote if they were not doubled.
  out.append(quoted ? 2 * backslashes : backslashes, '\\');
  if (quoted) out.push_back('"');
  return out;
}

std::string windows_command_line(const std::string& program, const std::vector<std::string>& args) {
  // The program name is read up to the next blank, or inside quotes without escapes.
  std::string line = program.find_first_of(" \t") == std::string::npos && !program.empty()
                         ? program
                         : "\"" + program + "\"";
  for (const auto& a : args) {
    line.push_back(' ');
    line += quote_windows_argument(a);
  }
  return line;
}

}  // namespace process
