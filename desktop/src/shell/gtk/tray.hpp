// The tray icon with its menu, as a StatusNotifier item (libayatana-appindicator). The item
// shows the application icon and the title from the configured tray icon, and the menu from the
// start-up hook: one status item, not two.
//
// A desktop without a session bus gets no tray and no message; one with a bus but no status
// area gets the indicator library's own fallback, silently.
// Ownership: the tray owns its indicator and menu; the `App` passed in must outlive it.
// Thread-safety: main thread only.
#pragma once

#include <expected>
#include <memory>
#include <string>

#include "shell.hpp"

namespace vellumark::shell::gtk {

// True when the environment names a session bus (the bus a status area listens on).
bool session_bus_configured();

class Tray {
  public:
    // `icon_png` is written once to the user's runtime folder, where the status area can read it.
    static std::expected<std::unique_ptr<Tray>, std::string> create(const Context& context,
                                                                    TrayMenu menu, App& app);
    ~Tray();
    Tray(const Tray&) = delete;
    Tray& operator=(const Tray&) = delete;

    struct Impl;  // opaque: the indicator, its menu and the handler

  private:
    explicit Tray(std::unique_ptr<Impl> impl);
    std::unique_ptr<Impl> impl_;
};

}  // namespace vellumark::shell::gtk
