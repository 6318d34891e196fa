#pragma once
// Checks and quoting for the texts that transports write into an HTTP request head (the target
// and Host of a WebSocket or upgrade request): a control character there would end a line
// early and let the rest pose as a header of its own.
#include <string>
#include <string_view>

namespace transport {

// Whether s holds a byte 0x00-0x1F or 0x7F, or, with spaceToo, a space.
bool HasControl(std::string_view s, bool spaceToo = false);

// s in double quotes, with quotes, backslashes and control bytes escaped ("\r", "\x00"), for
// showing a refused text in an error.
std::string Quote(std::string_view s);

}  // namespace transport
