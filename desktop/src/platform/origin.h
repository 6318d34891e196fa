#pragma once
// Origins of URIs: who may call commands and where the window may navigate.
#include <optional>
#include <span>
#include <string>
#include <string_view>

namespace platform {

// "scheme://host[:port]" (no user information, path, query or fragment), the scheme in lower case
// and, for the web's schemes (http, https, ws, wss, ftp, file), the host too; or nullopt when the
// URI has no authority (about:, data:, mailto:, file:///...).
std::optional<std::string> OriginOf(std::string_view uri);

// True when the URI's origin is one of `allowed` (each written as OriginOf writes it).
bool HasAllowedOrigin(std::string_view uri, std::span<const std::string> allowed);

}  // namespace platform
