// The webview application shell: the platform layer under the desktop program. It owns the
// native window that hosts the dashboard page, serves the page from memory, carries the page's
// calls to the command dispatcher, shows the folder picker, opens web links in the default
// browser and puts the tray icon up. Everything here is platform-free; one backend per platform
// (shell/gtk/) implements `run`.
//
// Ownership: `run` takes the built context and the builder's callbacks; whatever the callbacks
// capture (the application state, the command table) must outlive `run`.
// Thread-safety: the dispatcher is called on worker threads, several at once; the start-up hook,
// menu handlers and every `App`/`Window` method run on the shell's main thread only.
#pragma once

#include <expected>
#include <functional>
#include <memory>
#include <nlohmann/json.hpp>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace vellumark::shell {

// The answer to one call from the page: `ok` → `body` is JSON text; otherwise the error text.
struct Answer {
    bool ok = false;
    std::string body;
};

// Runs a named command with its JSON arguments; nullopt when the name is unknown.
using Dispatcher =
    std::function<std::optional<Answer>(std::string_view name, const nlohmann::json& args)>;

struct MenuItem {
    std::string id;
    std::string text;
};

class Window {
  public:
    virtual ~Window() = default;
    virtual bool show() = 0;
    virtual bool set_focus() = 0;
};

class App;
using MenuHandler = std::function<void(App&, std::string_view item_id)>;

struct TrayMenu {
    std::string tooltip;
    std::vector<MenuItem> items;  // in display order
    MenuHandler on_event;
};

// The running application as the start-up hook and the menu handler see it.
class App {
  public:
    virtual ~App() = default;
    // The window with this label, or nullptr.
    virtual Window* window(std::string_view label) = 0;
    // Asks the run loop to end with `status`; false when the request cannot be delivered.
    virtual bool request_exit(int status) = 0;
    // Cleans up and ends the process with `status` at once.
    [[noreturn]] virtual void exit_now(int status) = 0;
    // Puts a tray icon with a menu up. Hosts without a status area (or without a session bus)
    // make this a quiet success: the tray is a convenience, never a reason to fail start-up.
    virtual std::expected<void, std::string> add_tray(TrayMenu menu) = 0;
};

using SetupHook = std::function<std::expected<void, std::string>(App&)>;

enum class Plugin { Dialog, Opener };

struct WindowConfig {
    std::string label;
    std::string title;
    int width = 0;
    int height = 0;
    int min_width = 0;
    int min_height = 0;
    bool centred = true;
    bool resizable = true;
};

// One file the shell serves to the window, already expanded.
struct Asset {
    std::string path;  // "/index.html"
    std::string content_type;
    std::string bytes;
};

// Everything the shell needs, fixed at build time and assembled before the run.
struct Context {
    std::string product_name;
    std::string version;
    std::string identifier;  // reverse-DNS application id
    WindowConfig window;
    std::string start_page;  // path of the window's content, e.g. "/index.html"
    std::string content_security_policy;
    std::vector<Asset> assets;
    std::string icon_png;      // the application icon (window and tray)
    std::string tray_tooltip;  // the configured tray icon's tooltip
};

// The pieces registered in start-up order before the run.
class Builder {
  public:
    Builder& plugin(Plugin p) {
        plugins_.push_back(p);
        return *this;
    }
    Builder& invoke_handler(Dispatcher d) {
        dispatcher_ = std::move(d);
        return *this;
    }
    Builder& setup(SetupHook hook) {
        setup_ = std::move(hook);
        return *this;
    }
    bool has_plugin(Plugin p) const {
        for (Plugin q : plugins_)
            if (q == p) return true;
        return false;
    }
    const Dispatcher& dispatcher() const { return dispatcher_; }
    const SetupHook& setup_hook() const { return setup_; }

  private:
    std::vector<Plugin> plugins_;
    Dispatcher dispatcher_;
    SetupHook setup_;
};

struct RunOptions {
    // Lets a WebDriver session drive the window; closing its view ends the program.
    bool automation = false;
};

// Opens the window and runs until the program ends: the exit status that was requested, or the
// reason the shell could not run (no display, the start-up hook failed, ...).
std::expected<int, std::string> run(const Builder& builder, Context context, RunOptions options);

}  // namespace vellumark::shell
