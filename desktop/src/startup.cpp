/*
 * Builds the shell context from fixed constants and the embedded page files, adds the tray menu,
 * and handles the menu's items. build_context expands every embedded file and throws when the
 * start page is absent. setup_tray hands on_menu_event to the menu as its handler, which then sees
 * the item ids "show" and "quit".
 */
#include "startup.hpp"

#include <stdexcept>

#include "page_files.hpp"

namespace vellumark::app {

shell::Context build_context(std::string_view icon_png) {
    shell::Context c;
    c.product_name = kProductName;
    c.version = kProductVersion;
    c.identifier = kIdentifier;
    c.window = shell::WindowConfig{
        std::string(kMainWindow), std::string(kProductName), 1400, 900, 800, 600, true, true};
    c.start_page = "/index.html";
    c.content_security_policy = kContentSecurityPolicy;
    for (const PageFile& f : page_files())
        c.assets.push_back({std::string(f.path), std::string(f.content_type), expand(f)});
    // This check runs after every file has been expanded, and it looks the start page up among the
    // embedded files rather than in c.assets.
    if (!find_page_file(c.start_page)) throw std::runtime_error("the start page is not embedded");
    c.icon_png = icon_png;
    c.tray_tooltip = kProductName;
    return c;
}

std::expected<void, std::string> setup_tray(shell::App& app) {
    shell::MenuItem quit{"quit", "Quit"};
    shell::MenuItem show{"show", "Open Dashboard"};
    shell::TrayMenu menu{std::string(kProductName), {show, quit}, on_menu_event};
    return app.add_tray(std::move(menu));
}

void on_menu_event(shell::App& app, std::string_view item_id) {
    if (item_id == "quit") {
        // When the exit request is refused, the handler falls back to exit_now with the same
        // status, so "quit" ends with 0 either way.
        if (!app.request_exit(0)) app.exit_now(0);
    } else if (item_id == "show") {
        // Failures of either step change nothing the user could act on; ignore them.
        if (shell::Window* window = app.window(kMainWindow)) {
            window->show();
            window->set_focus();
        }
    }
}

}  // namespace vellumark::app
