#include "platform/origin.h"

#include <algorithm>
#include <cctype>

namespace platform {
namespace {

std::string Lower(std::string_view s) {
  std::string out(s);
  for (char& c : out) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
  return out;
}

bool IsSchemeChar(char c) {
  return std::isalnum(static_cast<unsigned char>(c)) || c == '+' || c == '-' || c == '.';
}

bool IsSpecialScheme(std::string_view scheme) {
  for (std::string_view s : {"http", "https", "ws", "wss", "ftp", "file"}) {
    if (scheme == s) return true;
  }
  return false;
}

}  // namespace

std::optional<std::string> OriginOf(std::string_view uri) {
  auto colon = uri.find(':');
  if (colon == std::string_view::npos || colon == 0 ||
      !std::isalpha(static_cast<unsigned char>(uri[0])) ||
      !std::all_of(uri.begin(), uri.begin() + colon, IsSchemeChar)) {
    return std::nullopt;
  }
  std::string_view rest = uri.substr(colon + 1);
  if (rest.substr(0, 2) != "//") return std::nullopt;
  rest.remove_prefix(2);
  std::string_view authority = rest.substr(0, rest.find_first_of("/?#"));
  if (auto at = authority.rfind('@'); at != std::string_view::npos) {
    authority.remove_prefix(at + 1);
  }
  if (authority.empty()) return std::nullopt;
  for (char c : authority) {
    if (std::isspace(static_cast<unsigned char>(c)) || c == '\\') return std::nullopt;
  }
  std::string scheme = Lower(uri.substr(0, colon));
  // The web view folds the case of hosts of the web's own schemes only; the host of any other
  // scheme (the application's "app") is kept as written and names another origin when it differs.
  return scheme + "://" + (IsSpecialScheme(scheme) ? Lower(authority) : std::string(authority));
}

bool HasAllowedOrigin(std::string_view uri, std::span<const std::string> allowed) {
  auto origin = OriginOf(uri);
  return origin && std::find(allowed.begin(), allowed.end(), *origin) != allowed.end();
}

}  // namespace platform
