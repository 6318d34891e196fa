/*
 * Trims, filters and splits tool output, with one shared set of blanks for trimming and splitting.
 */
#include "proxy_manager/text.h"

namespace proxy_manager::text {
namespace {
constexpr std::string_view kBlanks = " \t\n\r\f\v";
}

std::string_view trim(std::string_view s) {
  const auto first = s.find_first_not_of(kBlanks);
  // Empty or all-blank text gives an empty view; otherwise the view points into the caller's text,
  // which must outlive it.
  if (first == std::string_view::npos) return {};
  const auto last = s.find_last_not_of(kBlanks);
  return s.substr(first, last - first + 1);
}

std::string remove_all(std::string_view s, std::string_view what) {
  std::string out;
  std::size_t pos = 0;
  for (;;) {
    const auto hit = s.find(what, pos);
    // An empty `what` would match without moving pos, so it ends the loop and the text is copied
    // whole. Joined remains are not searched again: "aabb" without "ab" gives "ab".
    if (hit == std::string_view::npos || what.empty()) break;
    out.append(s.substr(pos, hit - pos));
    pos = hit + what.size();
  }
  out.append(s.substr(pos));
  return out;
}

std::vector<std::string> split_blanks(std::string_view s) {
  std::vector<std::string> pieces;
  std::size_t pos = 0;
  while ((pos = s.find_first_not_of(kBlanks, pos)) != std::string_view::npos) {
    const auto end = s.find_first_of(kBlanks, pos);
    // With no blank after the piece, npos takes the rest of the text.
    pieces.emplace_back(s.substr(pos, end == std::string_view::npos ? end : end - pos));
    if (end == std::string_view::npos) break;
    pos = end;
  }
  return pieces;
}

}  // namespace proxy_manager::text
