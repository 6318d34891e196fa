/*
 * Checks a page message, turns it into a Call and offers that call to the code that may answer it.
 * A name with a dot goes to the plug-in named before the first dot, if the window's permissions
 * list the full name; a name without one goes to the application's handler. The responder travels
 * inside the Call, so whoever takes the call answers it, and Receive rejects what nobody took.
 */
#include "platform/bridge.h"

#include <algorithm>

#include "platform/opener.h"
#include "platform/origin.h"
#include "records/reader.h"

namespace platform {

std::string NotFoundText(std::string_view name) {
  return "Command " + std::string(name) + " not found";
}

bool Permissions::Allows(std::string_view window, std::string_view command) const {
  return std::find(windows.begin(), windows.end(), window) != windows.end() &&
         std::find(granted.begin(), granted.end(), command) != granted.end();
}

Bridge::Bridge(std::vector<std::string> allowed_origins, Permissions permissions, std::string window,
               std::vector<Plugin*> plugins, InvokeHandler handler)
    : allowed_origins_(std::move(allowed_origins)),
      permissions_(std::move(permissions)),
      window_(std::move(window)),
      plugins_(std::move(plugins)),
      handler_(std::move(handler)) {}

void Bridge::Receive(std::string_view message, std::string_view page_uri, Responder responder,
                     Shell* shell) const {
  // The origin is checked before the text is parsed, so a message from elsewhere gets the same
  // answer whatever it holds.
  if (!HasAllowedOrigin(page_uri, allowed_origins_)) return responder.Reject(kRefusedOrigin);
  auto parsed = ParseMessage(message);
  if (!parsed) return responder.Reject(kBadMessage);
  Call call{std::move(parsed->cmd), std::move(parsed->args), std::move(responder), shell};

  // For "opener.open_url" the plug-in is "opener" and the command "open_url"; the permission check
  // uses the whole name.
  if (auto dot = call.name.find('.'); dot != std::string::npos) {
    std::string_view plugin = std::string_view(call.name).substr(0, dot);
    std::string_view command = std::string_view(call.name).substr(dot + 1);
    for (Plugin* p : plugins_) {
      if (p->name() != plugin) continue;
      if (!permissions_.Allows(window_, call.name)) {
        return call.responder.Reject(call.name + " not allowed by the window's permissions");
      }
      // A plug-in that returns false must leave the responder unused, because the search goes on
      // and may end in the rejection below.
      if (p->Handle(command, call)) return;
    }
  } else if (handler_ && handler_(call)) {
    return;
  }
  call.responder.Reject(NotFoundText(call.name));
}

namespace {

// The required text argument "url", worded like the application's own argument readers; a
// failure rejects the call.
std::optional<std::string> ReadUrl(Call& call) {
  constexpr std::string_view kKey = "url";
  auto reject = [&](std::string_view reason) {
    call.responder.Reject(InvalidArgsText(kKey, call.name, reason));
    return std::nullopt;
  };
  auto url = call.args.Find(kKey);
  switch (url.presence) {
    case Args::Presence::kAbsent: return reject(MissingKeyReason(call.name, kKey));
    case Args::Presence::kDuplicate: return reject("duplicate field `url`");
    case Args::Presence::kPresent: break;
  }
  auto text = records::read_text<std::string>(url.raw);
  if (!text) return reject(text.error());
  return std::move(*text);
}

class OpenerPlugin : public Plugin {
 public:
  explicit OpenerPlugin(bool link_handling) : link_handling_(link_handling) {}
  std::string_view name() const override { return "opener"; }
  // The flag decides only whether the click script is injected; open_url works either way.
  std::string_view init_script() const override {
    return link_handling_ ? LinkClickScript() : std::string_view();
  }
  bool Handle(std::string_view command, Call& call) override {
    if (command != "open_url") return false;
    auto address = ReadUrl(call);
    // ReadUrl has already rejected the call, so it counts as handled; returning false would make
    // Receive reject it a second time.
    if (!address) return true;
    if (!IsOpenableUrl(*address)) {
      call.responder.Reject(kNotOpenable);
      return true;
    }
    if (auto error = call.shell->OpenUrl(*address)) {
      call.responder.Reject(*error);
    } else {
      call.responder.Resolve(nullptr);
    }
    return true;
  }

 private:
  bool link_handling_;
};

class MachineIdPlugin : public Plugin {
 public:
  std::string_view name() const override { return "machine_id"; }
  bool Handle(std::string_view command, Call& call) override {
    if (command != "get") return false;
    // A failed read is a rejection, so the page never gets an object without an id.
    if (auto id = call.shell->MachineId()) {
      call.responder.Resolve({{"id", *id}});
    } else {
      call.responder.Reject("the machine identifier cannot be read");
    }
    return true;
  }
};

}  // namespace

std::unique_ptr<Plugin> NewOpenerPlugin(bool link_handling) {
  return std::make_unique<OpenerPlugin>(link_handling);
}
std::unique_ptr<Plugin> NewMachineIdPlugin() { return std::make_unique<MachineIdPlugin>(); }

}  // namespace platform
