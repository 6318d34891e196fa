#pragma once
// Snapshots of the machine's processes, each named as the system names it (/proc/PID/comm: at
// most 15 bytes, so the core shows as "tavro-client-da").
#include <sys/types.h>

#include <filesystem>
#include <optional>
#include <string>
#include <vector>

namespace vpn_manager {

struct ProcessInfo {
  pid_t pid = 0;
  std::string name;
};

class ProcessSnapshot {
 public:
  virtual ~ProcessSnapshot() = default;
  virtual std::vector<ProcessInfo> take() const = 0;
};

// Every process of /proc; with `under`, only those whose program lies in that folder: the
// executable (/proc/PID/exe), or for an interpreter the script, the second word of its command
// line. Tests and benchmarks use the folder form so that they only ever touch their own.
class ProcSnapshot : public ProcessSnapshot {
 public:
  explicit ProcSnapshot(std::optional<std::filesystem::path> under = std::nullopt);
  std::vector<ProcessInfo> take() const override;

 private:
  std::optional<std::filesystem::path> under_;
};

}  // namespace vpn_manager
