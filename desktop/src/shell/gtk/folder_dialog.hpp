// The native folder picker behind the bridge's `dialog.open`: a GtkFileChooserNative (a portal
// dialog where the desktop offers one), modal to the app window.
//
// Ownership: the dialog owns itself until it answers; `done` is called exactly once, on the main
// thread, with the chosen path or nullopt when the user cancelled.
// Thread-safety: main thread only.
#pragma once

#include <gtk/gtk.h>

#include <functional>
#include <optional>
#include <string>

#include "bridge.hpp"

namespace vellumark::shell::gtk {

void pick_path(GtkWindow* parent, const DialogOpen& options,
               std::function<void(std::optional<std::string>)> done);

}  // namespace vellumark::shell::gtk
