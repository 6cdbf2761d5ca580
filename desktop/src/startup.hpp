// The desktop program's fixed shell configuration and its start-up pieces: the context (window,
// page, policy, icon), the start-up hook that puts up the tray menu, and the menu's handler.
// `main` strings them together in start-up order; kept apart from `main` so they can be tested
// without a display.
//
// Thread-safety: `build_context` is pure (it runs on the context thread); the hook and the menu
// handler run on the shell's main thread.
#pragma once

#include <string_view>

#include "shell/shell.hpp"

namespace vellumark::app {

inline constexpr std::string_view kProductName = "Vellumark";
inline constexpr std::string_view kProductVersion = "1.0.0";
inline constexpr std::string_view kIdentifier = "app.vellumark.Vellumark";
inline constexpr std::string_view kMainWindow = "main";
// The maker's site is the one remote origin the page may connect to; the call channel is a
// script message handler and needs no origin of its own.
inline constexpr std::string_view kContentSecurityPolicy =
    "default-src 'self'; script-src 'self' 'unsafe-inline'; style-src 'self' 'unsafe-inline'; "
    "connect-src 'self' https://vellumark.app";

// Expands the embedded page files and assembles the shell's configuration. Throws when the
// embedded data is unusable (a corrupt page file, a missing start page): a build fault.
shell::Context build_context(std::string_view icon_png);

// The start-up hook: the tray menu "Open Dashboard" (id "show"), "Quit" (id "quit").
std::expected<void, std::string> setup_tray(shell::App& app);

// The tray menu's handler: "quit" ends the program with status 0, "show" shows and focuses the
// main window, any other id does nothing.
void on_menu_event(shell::App& app, std::string_view item_id);

}  // namespace vellumark::app
