// The GTK 3 + WebKitGTK backend of the shell: one window holding the web view, the bridge host,
// the tray, and the GTK main loop.
#include <gtk/gtk.h>
#include <webkit2/webkit2.h>

#include <cstdlib>
#include <memory>
#include <vector>

#include "bridge_host.hpp"
#include "shell.hpp"
#include "tray.hpp"
#include "web_view.hpp"

namespace vellumark::shell {
namespace gtk {
namespace {

ObjectPtr<GdkPixbuf> decode_icon(const std::string& png) {
    if (png.empty()) return nullptr;
    g_autoptr(GdkPixbufLoader) loader = gdk_pixbuf_loader_new();
    const auto* bytes = reinterpret_cast<const guchar*>(png.data());
    if (!gdk_pixbuf_loader_write(loader, bytes, png.size(), nullptr) ||
        !gdk_pixbuf_loader_close(loader, nullptr))
        return nullptr;
    return retain(gdk_pixbuf_loader_get_pixbuf(loader));
}

class MainWindow final : public Window {
  public:
    GtkWindow* widget = nullptr;  // null once destroyed

    bool show() override {
        if (!widget) return false;
        gtk_widget_show(GTK_WIDGET(widget));
        return true;
    }
    bool set_focus() override {
        if (!widget) return false;
        gtk_window_present(widget);
        return true;
    }
};

class GtkApp final : public App {
  public:
    GtkApp(const Context& context, const Builder& builder, RunOptions options)
        : context_(context), builder_(builder), options_(options) {}

    ~GtkApp() override { teardown(); }

    void open_window() {
        const WindowConfig& cfg = context_.window;
        GtkWidget* window = gtk_window_new(GTK_WINDOW_TOPLEVEL);
        main_.widget = GTK_WINDOW(window);
        gtk_window_set_title(main_.widget, cfg.title.c_str());
        gtk_window_set_role(main_.widget, cfg.label.c_str());
        gtk_window_set_default_size(main_.widget, cfg.width, cfg.height);
        GdkGeometry hints{};
        hints.min_width = cfg.min_width;
        hints.min_height = cfg.min_height;
        gtk_window_set_geometry_hints(main_.widget, nullptr, &hints, GDK_HINT_MIN_SIZE);
        gtk_window_set_resizable(main_.widget, cfg.resizable);
        if (cfg.centred) gtk_window_set_position(main_.widget, GTK_WIN_POS_CENTER);
        if (auto icon = decode_icon(context_.icon_png)) {
            gtk_window_set_icon(main_.widget, icon.get());
            gtk_window_set_default_icon(icon.get());
        }
        g_signal_connect(window, "destroy", G_CALLBACK(window_destroyed), this);

        g_autoptr(WebKitUserContentManager) content = webkit_user_content_manager_new();
        bridge_ = std::make_unique<BridgeHost>(content, builder_.dispatcher(),
                                               builder_.has_plugin(Plugin::Dialog));
        WebKitWebView* view = create_web_view(
            context_, content,
            WebViewOptions{options_.automation, builder_.has_plugin(Plugin::Opener)});
        bridge_->attach(view, main_.widget);
        // The page (or an automation session) closing the view closes the window.
        g_signal_connect(view, "close", G_CALLBACK(view_closed), this);
        gtk_container_add(GTK_CONTAINER(window), GTK_WIDGET(view));
        webkit_web_view_load_uri(view, start_uri(context_).c_str());
        gtk_widget_show_all(window);
        gtk_widget_grab_focus(GTK_WIDGET(view));
    }

    // After the main loop: trays first (no menu event may arrive into a half-gone app), then
    // the window, so it disappears at once, then the bridge, which waits for a command still
    // running (a scan is never cut off half-way).
    void teardown() {
        trays_.clear();
        if (main_.widget) gtk_widget_destroy(GTK_WIDGET(main_.widget));
        if (GdkDisplay* display = gdk_display_get_default()) gdk_display_flush(display);
        bridge_.reset();
    }

    int status() const { return status_; }

    Window* window(std::string_view label) override {
        return label == context_.window.label && main_.widget ? &main_ : nullptr;
    }

    bool request_exit(int status) override {
        if (gtk_main_level() == 0) return false;
        status_ = status;
        gtk_main_quit();
        return true;
    }

    [[noreturn]] void exit_now(int status) override {
        teardown();
        std::exit(status);
    }

    std::expected<void, std::string> add_tray(TrayMenu menu) override {
        auto tray = Tray::create(context_, std::move(menu), *this);
        if (!tray) return std::unexpected(tray.error());
        trays_.push_back(std::move(*tray));
        return {};
    }

  private:
    static void window_destroyed(GtkWidget*, gpointer self) {
        auto* app = static_cast<GtkApp*>(self);
        app->main_.widget = nullptr;
        // Closing the only window ends the program normally.
        app->request_exit(0);
    }

    static void view_closed(WebKitWebView*, gpointer self) {
        auto* app = static_cast<GtkApp*>(self);
        if (app->main_.widget) gtk_widget_destroy(GTK_WIDGET(app->main_.widget));
    }

    const Context& context_;
    const Builder& builder_;
    RunOptions options_;
    MainWindow main_;
    std::unique_ptr<BridgeHost> bridge_;
    std::vector<std::unique_ptr<Tray>> trays_;
    int status_ = 0;
};

}  // namespace
}  // namespace gtk

std::expected<int, std::string> run(const Builder& builder, Context context, RunOptions options) {
    // Without a session bus the accessibility bridge could only complain that it cannot reach
    // its bus; nothing could use it anyway.
    if (!gtk::session_bus_configured()) setenv("NO_AT_BRIDGE", "1", 0);
    g_set_application_name(context.product_name.c_str());
    if (!gtk_init_check(nullptr, nullptr)) return std::unexpected("cannot open display");

    gtk::GtkApp app(context, builder, options);
    app.open_window();
    if (const auto& hook = builder.setup_hook()) {
        if (auto done = hook(app); !done) return std::unexpected(done.error());
    }
    gtk_main();
    app.teardown();
    return app.status();
}

}  // namespace vellumark::shell
