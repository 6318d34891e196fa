#pragma once
// Console lines of the VPN side: progress on standard output, errors on standard error. Each
// line is written whole, so lines of concurrent commands do not interleave.
#include <string_view>

namespace vpn_manager {

void print_out(std::string_view line);
void print_err(std::string_view line);

}  // namespace vpn_manager
