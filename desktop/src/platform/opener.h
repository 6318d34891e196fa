#pragma once
// Opening addresses in the system's default application (browser, mail client, dialler).
#include <functional>
#include <optional>
#include <string>
#include <string_view>

namespace platform {

// Only these schemes ever leave the application: http, https, mailto and tel, in any case.
bool IsOpenableUrl(std::string_view url);
inline constexpr std::string_view kNotOpenable =
    "URL not allowed: only http, https, mailto and tel addresses open";

// Launches a URL; returns the failure text, or nullopt on success.
using UrlLauncher = std::function<std::optional<std::string>(const std::string& url)>;

class Opener {
 public:
  explicit Opener(UrlLauncher launcher) : launcher_(std::move(launcher)) {}
  // Refuses any address outside the allow-list before the launcher sees it.
  std::optional<std::string> Open(std::string_view url) const;

 private:
  UrlLauncher launcher_;
};

// The script added to every page: a user's click on a link that would leave the page for an
// openable address (target "_blank", or Control or Shift held; neither Super nor Alt held) goes
// to the opener instead.
std::string_view LinkClickScript();

}  // namespace platform
