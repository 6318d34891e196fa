/*
 * Decides which addresses may leave for the system's applications and passes the accepted ones to
 * the injected launcher. Open repeats the scheme check on every call, so the limit does not depend
 * on the page script's own filtering. That script posts an opener.open_url message for a
 * qualifying click.
 */
#include "platform/opener.h"

#include <array>
#include <cctype>

namespace platform {

bool IsOpenableUrl(std::string_view url) {
  auto colon = url.find(':');
  if (colon == std::string_view::npos) return false;
  std::string scheme(url.substr(0, colon));
  // Going through unsigned char matters because tolower is undefined for negative values. "HTTPS:"
  // becomes "https" and matches, while ":x" leaves an empty scheme that matches nothing.
  for (char& c : scheme) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
  static constexpr std::array<std::string_view, 4> kAllowed{"http", "https", "mailto", "tel"};
  for (auto allowed : kAllowed) {
    if (scheme == allowed) return true;
  }
  return false;
}

std::optional<std::string> Opener::Open(std::string_view url) const {
  if (!IsOpenableUrl(url)) return std::string(kNotOpenable);
  return launcher_(std::string(url));
}

// composedPath also finds anchors around nested elements.
std::string_view LinkClickScript() {
  return R"js((() => {
  const openable = ['http:', 'https:', 'mailto:', 'tel:'];
  window.addEventListener('click', (event) => {
    if (event.defaultPrevented || event.button !== 0 || event.metaKey || event.altKey) return;
    const anchor = event.composedPath().find((n) => n instanceof HTMLAnchorElement && n.href);
    if (!anchor) return;
    if (anchor.target !== '_blank' && !event.ctrlKey && !event.shiftKey) return;
    const url = new URL(anchor.href, window.location.href);
    if (url.origin === window.location.origin || !openable.includes(url.protocol)) return;
    event.preventDefault();
    window.webkit.messageHandlers.ipc.postMessage(
        JSON.stringify({cmd: 'opener.open_url', args: {url: url.href}}));
  });
})();)js";
}

}  // namespace platform
