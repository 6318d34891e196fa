#pragma once
// Routes the page's bridge messages: the caller's origin first, then the shell's plug-in
// commands under the window's permissions, then the application's handler.
#include <string>
#include <string_view>
#include <vector>

#include "platform/shell.h"

namespace platform {

inline constexpr std::string_view kRefusedOrigin = "command refused: the page is not the application's own";
inline constexpr std::string_view kBadMessage = "command refused: malformed bridge message";

std::string NotFoundText(std::string_view name);

class Bridge {
 public:
  Bridge(std::vector<std::string> allowed_origins, Permissions permissions, std::string window,
         std::vector<Plugin*> plugins, InvokeHandler handler);

  // `page_uri` is the web view's current URI at the time of the message.
  void Receive(std::string_view message, std::string_view page_uri, Responder responder,
               Shell* shell) const;

  const std::vector<std::string>& allowed_origins() const { return allowed_origins_; }

 private:
  std::vector<std::string> allowed_origins_;
  Permissions permissions_;
  std::string window_;
  std::vector<Plugin*> plugins_;
  InvokeHandler handler_;
};

// The two plug-ins of the application.
std::unique_ptr<Plugin> NewOpenerPlugin(bool link_handling);
std::unique_ptr<Plugin> NewMachineIdPlugin();

}  // namespace platform
