/*
 * Runs a tool and turns its outcome into a status with a message or into its output. Success needs
 * both a run that took place and exit code 0.
 */
#include "proxy_manager/tool.h"

#include <iostream>

#include "proxy_manager/system_proxy.h"

namespace proxy_manager {

std::string failed_text(const ChangeTexts& texts, const std::string& err) {
  return texts.with_stderr ? texts.failed + err : texts.failed;
}

std::string change_error(const ChangeTexts& texts, const process::RunResult& run) {
  // Tested first because a run that is not ok has only its own error, with no standard error to
  // read.
  if (!run.ok()) return texts.not_started + run.error();
  return failed_text(texts, run->err);
}

common::Status run_change(process::Runner& runner, const process::Command& command,
                          const ChangeTexts& texts) {
  auto run = runner.run(command);
  if (run.ok() && run->success()) return common::ok_status();
  return common::Err{change_error(texts, run)};
}

std::optional<std::string> output_of(process::Runner& runner, const process::Command& command) {
  auto run = runner.run(command);
  // The reason is dropped here; callers that need it use run_change.
  if (!run.ok() || !run->success()) return std::nullopt;
  return std::move(run->out);
}

Print stdout_print() {
  // std::endl flushes, so a line shows at once even when output is piped.
  return [](const std::string& line) { std::cout << line << std::endl; };
}

}  // namespace proxy_manager
