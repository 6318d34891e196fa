/*
 * Joins each line and its newline in one buffer, hands it over in a single fwrite and flushes, so
 * piped output appears at once.
 */
#include "vpn_manager/console.h"

#include <cstdio>
#include <string>

namespace vpn_manager {
namespace {

void print_to(std::FILE* to, std::string_view line) {
  std::string whole(line);
  whole += '\n';
  std::fwrite(whole.data(), 1, whole.size(), to);
  std::fflush(to);
}

}  // namespace

void print_out(std::string_view line) { print_to(stdout, line); }
void print_err(std::string_view line) { print_to(stderr, line); }

}  // namespace vpn_manager
