/*
 * Reads, sets and restores the SOCKS host, port and mode by running gsettings once for each read
 * and each write. Values stay in the text form gsettings prints, quotes included, from the read
 * through the saved state to the write, so write() can check its read-back by comparing plain
 * strings. Host and port are written before the mode, and the first failed write ends the change.
 * A state with neither server nor mode leaves nothing to return to, so restoring it clears host
 * and port.
 */
#include "proxy_manager/linux_proxy.h"

#include "proxy_manager/tool.h"

namespace proxy_manager::linux_desktop {
namespace {

constexpr const char* kProxySchema = "org.gnome.system.proxy";
constexpr const char* kSocksSchema = "org.gnome.system.proxy.socks";
constexpr const char* kManual = "'manual'";

}  // namespace

std::string printed_string(std::string_view text) {
  std::string out = "'";
  for (char c : text) {
    if (c == '\'' || c == '\\') out.push_back('\\');
    out.push_back(c);
  }
  out.push_back('\'');
  return out;
}

LinuxProxy::LinuxProxy(Tools tools, process::Runner& runner, Print print)
    : tools_(std::move(tools)), runner_(runner), print_(std::move(print)) {}

std::string LinuxProxy::read(const Key& key) {
  const auto out = output_of(runner_, {tools_.gsettings, {"get", key.schema, key.name}});
  if (!out) return {};
  const auto lines = process::split_lines(*out);
  return lines.empty() ? std::string() : lines.front();
}

common::Status LinuxProxy::write(const Key& key, const std::string& value,
                                 const ChangeTexts& texts) {
  auto run = runner_.run({tools_.gsettings, {"set", key.schema, key.name, value}});
  if (!run.ok() || !run->success()) return common::Err{change_error(texts, run)};
  // Without a session bus, dconf can exit 0 and keep nothing.
  if (read(key) != value) return common::Err{failed_text(texts, run->err)};
  return common::ok_status();
}

common::Result<OriginalProxyState> LinuxProxy::read_current() {
  OriginalProxyState state;
  const auto mode = read({kProxySchema, "mode"});
  const auto host = read({kSocksSchema, "host"});
  const auto port = read({kSocksSchema, "port"});
  state.enabled = mode == kManual;
  if (!mode.empty()) state.mode = mode;
  // An empty half is kept as such, for example ":1080"; restore() then writes only the other half.
  if (!host.empty() || !port.empty()) state.server = host + ":" + port;
  return state;
}

bool LinuxProxy::is_own(const OriginalProxyState& found) const {
  return found.enabled &&
         found.server == printed_string(kOwnHost) + ":" + std::to_string(kOwnPort);
}

common::Status LinuxProxy::apply(const std::string&, const std::string& host, uint16_t port) {
  const ChangeTexts set_texts{"设置Linux SOCKS代理失败: ", "设置Linux SOCKS代理失败: ", true};
  if (auto s = write({kSocksSchema, "host"}, printed_string(host), set_texts); !s) return s;
  if (auto s = write({kSocksSchema, "port"}, std::to_string(port), set_texts); !s) return s;
  // The mode comes last, so it is set to manual only after host and port have been read back as
  // written.
  if (auto s = write({kProxySchema, "mode"}, kManual,
                     {"启用Linux SOCKS代理失败: ", "启用Linux SOCKS代理失败: ", true});
      !s) {
    return s;
  }
  print_("Linux系统代理已设置为: " + host + ":" + std::to_string(port));
  return common::ok_status();
}

common::Status LinuxProxy::restore(const OriginalProxyState& saved) {
  if (!saved.server && !saved.mode) {
    auto off = disable_linux_proxy();
    if (!off) return off;
  } else {
    const ChangeTexts texts{"恢复Linux代理失败: ", "恢复Linux代理失败", false};
    std::string host;
    std::string port;
    if (saved.server) {
      // The last colon parts the two, since an IPv6 host has colons of its own: '::1':1080 gives
      // '::1' and 1080.
      const auto colon = saved.server->rfind(':');
      host = saved.server->substr(0, colon);
      port = saved.server->substr(colon + 1);
    }
    // Host and port before the mode, so a restored 'manual' never points at this program.
    if (!host.empty()) {
      if (auto s = write({kSocksSchema, "host"}, host, texts); !s) return s;
    }
    if (!port.empty()) {
      if (auto s = write({kSocksSchema, "port"}, port, texts); !s) return s;
    }
    if (saved.mode && !saved.mode->empty()) {
      if (auto s = write({kProxySchema, "mode"}, *saved.mode, texts); !s) return s;
    }
  }
  print_("Linux系统代理已恢复到原始状态");
  return common::ok_status();
}

common::Status LinuxProxy::disable_linux_proxy() {
  // The mode stays: the other proxies of a manual setting keep working.
  const ChangeTexts texts{"禁用Linux代理失败: ", "禁用Linux代理失败: ", true};
  // The value is a pair of quotes, the printed form of an empty string; a bare empty text would
  // not match what get prints.
  if (auto s = write({kSocksSchema, "host"}, "''", texts); !s) return s;
  if (auto s = write({kSocksSchema, "port"}, "0", texts); !s) return s;
  print_("Linux系统代理已禁用");
  return common::ok_status();
}

common::Status LinuxProxy::switch_off_own() {
  auto current = read_current();
  // read_current() returns a state on every path, with failed reads simply left out, so the
  // dereference needs no error check.
  if (!is_own(*current)) return common::ok_status();
  return disable_linux_proxy();
}

}  // namespace proxy_manager::linux_desktop
