#pragma once
// Error texts of tool runs that change the setting.
#include <optional>
#include <string>

#include "common/result.h"
#include "process/runner.h"

namespace proxy_manager {

struct ChangeTexts {
  std::string not_started;  // followed by the system's error text
  std::string failed;       // for a non-zero exit
  bool with_stderr;         // `failed` followed by the tool's standard error
};

// The error of a run that did not start or did not exit 0.
std::string change_error(const ChangeTexts& texts, const process::RunResult& run);
// The text of a run that exited non-zero (`err`: its standard error).
std::string failed_text(const ChangeTexts& texts, const std::string& err);

// Runs a changing command: success when it exits 0, else its error text.
common::Status run_change(process::Runner& runner, const process::Command& command,
                          const ChangeTexts& texts);

// Standard output of a run that exited 0, or nothing.
std::optional<std::string> output_of(process::Runner& runner, const process::Command& command);

}  // namespace proxy_manager
