/*
 * Builds the tray's status item. The icon PNG is written into a per-app folder under the user's
 * runtime directory, a GTK menu is built whose items report their id to the menu handler, and both
 * are handed to an app indicator. Without a session bus, `create` returns a tray holding only the
 * app and the handler, which is why the destructor checks for a missing indicator and menu.
 */
#include "tray.hpp"

#include <gtk/gtk.h>
#include <libayatana-appindicator/app-indicator.h>

#include <cstdlib>
#include <filesystem>
#include <vector>

#include "gobject_ptr.hpp"
#include "vellumark/files.hpp"

namespace vellumark::shell::gtk {

struct Tray::Impl {
    App* app = nullptr;
    MenuHandler on_event;
    ObjectPtr<AppIndicator> indicator;
    ObjectPtr<GtkWidget> menu;
    std::vector<std::unique_ptr<std::string>> ids;  // stable addresses for the signal handlers
};

namespace {

constexpr const char* kIconName = "vellumark-tray";

// Yields runtime dir / identifier / "icons", holding "vellumark-tray.png". The write is skipped
// when the file already holds the same bytes; a failed folder creation or write becomes the tray's
// error.
std::expected<std::filesystem::path, std::string> icon_folder(const Context& context) {
    std::filesystem::path dir =
        std::filesystem::path(g_get_user_runtime_dir()) / context.identifier / "icons";
    std::filesystem::path file = dir / (std::string(kIconName) + ".png");
    if (auto existing = files::read_file(file); existing && *existing == context.icon_png)
        return dir;
    if (auto made = files::create_dirs(dir); !made) return std::unexpected(made.error());
    if (auto written = files::replace_file(file, context.icon_png); !written)
        return std::unexpected(written.error());
    return dir;
}

// Each menu item's handler data, freed by `free_activation` when the handler goes; both pointers
// stay valid as long as the `Impl` lives.
struct Activation {
    Tray::Impl* impl;
    const std::string* id;
};

// With no handler given, a click does nothing.
void activated(GtkMenuItem*, gpointer data) {
    auto* a = static_cast<Activation*>(data);
    if (a->impl->on_event) a->impl->on_event(*a->impl->app, *a->id);
}

void free_activation(gpointer data, GClosure*) {
    delete static_cast<Activation*>(data);
}

}  // namespace

// Asking GLib for the session bus when none is configured would start one through X11
// autolaunch; look at the environment instead.
bool session_bus_configured() {
    if (const char* address = std::getenv("DBUS_SESSION_BUS_ADDRESS"); address && *address)
        return true;
    const char* runtime = std::getenv("XDG_RUNTIME_DIR");
    std::error_code ec;
    return runtime && *runtime &&
           std::filesystem::exists(std::filesystem::path(runtime) / "bus", ec);
}

Tray::Tray(std::unique_ptr<Impl> impl) : impl_(std::move(impl)) {}

// The item is set passive before the menu goes, so the status area stops showing it; the
// indicator's reference is dropped with `impl_`.
Tray::~Tray() {
    if (impl_->indicator)
        app_indicator_set_status(impl_->indicator.get(), APP_INDICATOR_STATUS_PASSIVE);
    if (impl_->menu) gtk_widget_destroy(impl_->menu.get());
}

std::expected<std::unique_ptr<Tray>, std::string> Tray::create(const Context& context,
                                                               TrayMenu menu, App& app) {
    auto impl = std::make_unique<Impl>();
    impl->app = &app;
    impl->on_event = std::move(menu.on_event);
    // No bus: a successful but empty tray.
    if (!session_bus_configured()) return std::unique_ptr<Tray>(new Tray(std::move(impl)));

    auto dir = icon_folder(context);
    if (!dir) return std::unexpected("tray icon: " + dir.error());

    GtkWidget* gtk_menu = gtk_menu_new();
    // `retain` adds a reference, `ref_sink` turns the floating one into a normal one and `unref`
    // drops it, leaving exactly the one held by `impl->menu`.
    impl->menu = retain(gtk_menu);  // keep it past any detach, destroyed with the tray
    g_object_ref_sink(gtk_menu);
    g_object_unref(gtk_menu);
    for (const auto& item : menu.items) {
        GtkWidget* widget = gtk_menu_item_new_with_label(item.text.c_str());
        // The string sits in its own allocation so that growing `ids` does not move it away from
        // the `Activation` pointing at it.
        impl->ids.push_back(std::make_unique<std::string>(item.id));
        g_signal_connect_data(widget, "activate", G_CALLBACK(activated),
                              new Activation{impl.get(), impl->ids.back().get()}, free_activation,
                              GConnectFlags(0));
        gtk_menu_shell_append(GTK_MENU_SHELL(gtk_menu), widget);
        gtk_widget_show(widget);
    }

    AppIndicator* indicator = app_indicator_new(context.identifier.c_str(), kIconName,
                                                APP_INDICATOR_CATEGORY_APPLICATION_STATUS);
    // Takes over the reference the constructor returned.
    impl->indicator = adopt(indicator);
    const std::string theme_path = dir->string();
    app_indicator_set_icon_theme_path(indicator, theme_path.c_str());
    app_indicator_set_icon_full(indicator, kIconName, context.product_name.c_str());
    // An empty tooltip from the hook falls back to the configured one.
    const std::string& title = menu.tooltip.empty() ? context.tray_tooltip : menu.tooltip;
    app_indicator_set_title(indicator, title.c_str());
    app_indicator_set_menu(indicator, GTK_MENU(gtk_menu));
    app_indicator_set_status(indicator, APP_INDICATOR_STATUS_ACTIVE);
    return std::unique_ptr<Tray>(new Tray(std::move(impl)));
}

}  // namespace vellumark::shell::gtk
