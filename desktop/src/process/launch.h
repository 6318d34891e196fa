#pragma once
// posix_spawn with the settings every child of the application shares: the exact program path
// (never a search of PATH, never a shell), the argument vector as given, no descriptor above 2,
// an empty signal mask and default signal actions.
#include <sys/types.h>

#include <string>
#include <vector>

#include "common/result.h"

namespace process::detail {

struct LaunchSetup {
  int stdin_fd = -1;   // descriptor to put on 0; -1 keeps the parent's
  int stdout_fd = -1;  // descriptor to put on 1; -1 keeps the parent's
  int stderr_fd = -1;  // descriptor to put on 2; -1 keeps the parent's
  bool own_process_group = false;
};

// The child's pid, or the system's error text when it could not be created.
common::Result<pid_t> launch(const std::string& program, const std::vector<std::string>& args,
                             const LaunchSetup& setup);

// The system's text for an errno value.
std::string error_text(int err);

}  // namespace process::detail
