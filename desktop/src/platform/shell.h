#pragma once
// The narrow interface between the application and the desktop shell over the system web view.
// linux/ implements it on GTK 3 + WebKitGTK; a macOS implementation over WKWebView would sit
// beside it behind the same interface.
#include <filesystem>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "bundle.h"
#include "platform/call.h"

namespace platform {

struct WindowConfig {
  std::string label;
  std::string url;  // page path inside the application's origin
  std::string title;
  int width = 0, height = 0;
  int min_width = 0, min_height = 0;
  int max_width = 0, max_height = 0;
  bool center = false;
  bool resizable = true;
  bool maximizable = true;
  bool minimizable = true;
  bool closable = true;
  bool fullscreen = false;
  bool focus = true;
  bool visible = true;
  bool decorations = true;
  bool transparent = false;
  bool maximized = false;
  bool always_on_top = false;
  bool always_on_bottom = false;
  bool visible_on_all_workspaces = false;
  bool skip_taskbar = false;
  bool drag_drop_enabled = true;  // drops become window events; the page never loads them
  bool incognito = false;         // false: web storage persists in the user's data folder
  bool zoom_hotkeys_enabled = false;
  bool javascript_disabled = false;
};

struct AppConfig {
  std::string product_name;
  std::string version;
  std::string identifier;               // reverse-domain name; names the data folder
  std::optional<std::string> dev_url;   // development builds: the page server instead of assets
  WindowConfig window;
};

struct PackageInfo {
  std::string name;
  std::string version;
  std::string authors;
  std::string description;
};

struct Icon {
  int width = 0;
  int height = 0;
  std::string rgba;  // width * height * 4 bytes
};

// Which plug-in commands ("plugin.command") the pages of which windows may call. The
// application's own commands are not subject to it.
struct Permissions {
  std::vector<std::string> windows;
  std::vector<std::string> granted;
  bool Allows(std::string_view window, std::string_view command) const;
};

struct Context {
  AppConfig config;
  const assets::Bundle* assets = nullptr;
  Icon icon;
  PackageInfo package;
  Permissions permissions;
};

struct ClipboardRead {
  enum class Status { kText, kNoText, kUnavailable };
  Status status;
  std::string text;
  std::string error;  // kNoText, kUnavailable: the clipboard facility's cause
};

// What command bodies may ask of the application.
class Shell {
 public:
  virtual ~Shell() = default;
  // Main thread only. Bounded: an owner that does not answer in time reads as no text.
  virtual ClipboardRead ReadClipboardText() = 0;
  virtual std::filesystem::path ResourceDir() const = 0;
  // Any thread. Addresses outside the opener's allow-list are refused. Nullopt on success.
  virtual std::optional<std::string> OpenUrl(std::string_view url) = 0;
  // The machine's identifier, or nullopt when it cannot be read.
  virtual std::optional<std::string> MachineId() const = 0;
  // Main thread; for tests: runs `body` as the body of an async function in the page and hands
  // the JSON text of its result (or "error: ..." ) to `done`.
  virtual void EvaluateScript(std::string body, std::function<void(std::string)> done) = 0;
};

struct WindowEvent {
  // kExitSignal: the application was asked to end by SIGTERM, SIGINT or SIGHUP; the shell's
  // event loop ends after the handler returns.
  enum class Kind { kCloseRequested, kDestroyed, kFocused, kUnfocused, kMoved, kResized, kFileDrop, kExitSignal };
  Kind kind;
  std::vector<std::string> paths;  // kFileDrop: the dropped URIs
};

// A shell plug-in: commands named "<name>.<command>" and an optional script for every page.
class Plugin {
 public:
  virtual ~Plugin() = default;
  virtual std::string_view name() const = 0;
  virtual std::string_view init_script() const { return {}; }
  // False when the plug-in has no such command (the call is left untouched).
  virtual bool Handle(std::string_view command, Call& call) = 0;
};

// True when the call was taken over; false leaves it to the shell, which refuses it as unknown.
using InvokeHandler = std::function<bool(Call& call)>;
using WindowEventHandler =
    std::function<void(Shell& shell, std::string_view window, const WindowEvent& event)>;
using PageLoadHook = std::function<void(Shell& shell, std::string_view uri)>;
using ResourceLoadHook = std::function<void(std::string_view uri)>;

// Thrown by Builder::Run when the shell cannot start.
struct RunError : std::runtime_error {
  using std::runtime_error::runtime_error;
};

class Builder {
 public:
  virtual ~Builder() = default;
  Builder& plugin(std::unique_ptr<Plugin> p) {
    plugins_.push_back(std::move(p));
    return *this;
  }
  Builder& invoke_handler(InvokeHandler h) {
    invoke_handler_ = std::move(h);
    return *this;
  }
  Builder& on_window_event(WindowEventHandler h) {
    window_event_handler_ = std::move(h);
    return *this;
  }
  // Tests only: called on the main thread when the window finished loading a page.
  Builder& on_page_load(PageLoadHook h) {
    page_load_hook_ = std::move(h);
    return *this;
  }
  // Tests only: called on the main thread for every resource the web view starts to load.
  Builder& on_resource_load(ResourceLoadHook h) {
    resource_load_hook_ = std::move(h);
    return *this;
  }
  // Opens the windows of `context` and runs the event loop on the calling (main) thread until
  // the application exits. Returns the exit status; throws RunError when the shell cannot start.
  virtual int Run(Context context) = 0;

 protected:
  std::vector<std::unique_ptr<Plugin>> plugins_;
  InvokeHandler invoke_handler_;
  WindowEventHandler window_event_handler_;
  PageLoadHook page_load_hook_;
  ResourceLoadHook resource_load_hook_;
};

// The shell of this platform.
std::unique_ptr<Builder> DefaultBuilder();

}  // namespace platform
