#pragma once
// The desktop's SOCKS proxy settings through gsettings (org.gnome.system.proxy). Values are
// handled in gsettings' printed form, so a saved value is written back exactly as it was read.
#include "process/runner.h"
#include "proxy_manager/system_proxy.h"
#include "proxy_manager/tool.h"

namespace proxy_manager::linux_desktop {

struct Tools {
  std::string gsettings = "/usr/bin/gsettings";
};

// The printed form of a string value ('text', with ' and \ escaped).
std::string printed_string(std::string_view text);

class LinuxProxy : public SystemProxy {
 public:
  LinuxProxy(Tools tools, process::Runner& runner, Print print);

  common::Result<OriginalProxyState> read_current() override;
  bool is_own(const OriginalProxyState& found) const override;
  common::Status apply(const std::string& target, const std::string& host,
                       uint16_t port) override;
  common::Status restore(const OriginalProxyState& saved) override;
  common::Status switch_off_own() override;

 private:
  struct Key {
    const char* schema;
    const char* name;
  };
  // The first line of `gsettings get`, or empty when the read failed.
  std::string read(const Key& key);
  // `gsettings set`, then a read-back: a value that did not stick counts as a failed write.
  common::Status write(const Key& key, const std::string& value, const ChangeTexts& texts);
  common::Status disable_linux_proxy();

  Tools tools_;
  process::Runner& runner_;
  Print print_;
};

}  // namespace proxy_manager::linux_desktop
