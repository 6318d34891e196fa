#pragma once
// The current user's Internet Settings in the Windows registry, through reg, with the
// notifications that make running programs pick a change up.
#include <chrono>
#include <functional>

#include "process/runner.h"
#include "proxy_manager/system_proxy.h"

namespace proxy_manager::windows {

struct Tools {
  std::string reg;
  std::string rundll32;
  std::string powershell;
};
// The tools under %SystemRoot%\System32 (never found through PATH).
Tools system_tools(const std::string& system_root);

inline constexpr const char* kKey =
    "HKEY_CURRENT_USER\\Software\\Microsoft\\Windows\\CurrentVersion\\Internet Settings";
inline constexpr const char* kBypass =
    "localhost;127.*;10.*;172.16.*;172.17.*;172.18.*;172.19.*;172.20.*;172.21.*;172.22.*;"
    "172.23.*;172.24.*;172.25.*;172.26.*;172.27.*;172.28.*;172.29.*;172.30.*;172.31.*;"
    "192.168.*;<local>";
inline constexpr std::chrono::milliseconds kNotifyWait{100};

// The data of `name` in `reg query` output: on the first line that holds the name and more than
// two pieces, the pieces from the third on joined by single blanks.
std::optional<std::string> registry_value(const std::vector<std::string>& lines,
                                          std::string_view name);

using Sleep = std::function<void(std::chrono::milliseconds)>;

class WindowsProxy : public SystemProxy {
 public:
  WindowsProxy(Tools tools, process::Runner& runner, Print print, Sleep sleep);

  common::Result<OriginalProxyState> read_current() override;
  bool is_own(const OriginalProxyState& found) const override;
  common::Status apply(const std::string& target, const std::string& host,
                       uint16_t port) override;
  common::Status restore(const OriginalProxyState& saved) override;
  common::Status switch_off_own() override;
  common::Status verify_cleared() override;
  std::string status_report() override;

  common::Result<std::string> query_windows_registry(const std::string& key,
                                                     const std::string& name);
  void notify_windows_proxy_change();

 private:
  common::Status disable_windows_proxy();
  process::Command add(const std::string& name, const std::string& type, const std::string& data);
  process::Command remove(const std::string& name);

  Tools tools_;
  process::Runner& runner_;
  Print print_;
  Sleep sleep_;
};

}  // namespace proxy_manager::windows
