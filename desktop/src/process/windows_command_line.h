#pragma once
// The command line a Windows child gets for an argument vector, quoted so that
// CommandLineToArgvW (and the C runtime) split it back into exactly those arguments. A runner for
// Windows builds would hand this line to CreateProcessW; none is written here.
#include <string>
#include <string_view>
#include <vector>

namespace process {

// One argument: kept as is unless it is empty or holds a blank, tab, line feed or vertical tab,
// then put in quotes; quotes are escaped, and backslashes doubled only where a quote or the
// closing quote follows them.
std::string quote_windows_argument(std::string_view arg);

// The program and the arguments, each quoted, joined by single blanks.
std::string windows_command_line(const std::string& program, const std::vector<std::string>& args);

}  // namespace process
