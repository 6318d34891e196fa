#pragma once
// The pinned QUIC server certificate (PEM text, possibly empty) and the fixed server name it is
// checked against. Defined in a translation unit generated at configure time from the deployment
// settings; a test executable links one of its own instead.
#include <string_view>

namespace certs::pinned {
extern const std::string_view kCertificate;
extern const std::string_view kServerName;
}  // namespace certs::pinned
