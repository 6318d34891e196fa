#pragma once
// Small text helpers for reading tool output.
#include <string>
#include <string_view>
#include <vector>

namespace proxy_manager::text {

std::string_view trim(std::string_view s);
// `s` with every occurrence of `what` removed.
std::string remove_all(std::string_view s, std::string_view what);
// Pieces between runs of white space.
std::vector<std::string> split_blanks(std::string_view s);

}  // namespace proxy_manager::text
