#pragma once
// Hexadecimal text to bytes (either letter case), as the deployment's key text is written.
#include <string>
#include <string_view>

#include "common/result.h"

namespace common::hex {

// Bytes, or "Odd number of digits" / "Invalid character 'C' at position N".
Result<std::string> decode(std::string_view text);

std::string encode(std::string_view bytes);  // lower case

}  // namespace common::hex
