// The web view of the app window: its own ephemeral web context with the sandbox on, the app's
// URI scheme serving the context's assets under the content security policy, the navigation
// rules (app pages only; http and https links go to the default browser) and, on request,
// WebDriver automation.
//
// Ownership: the returned view is a floating GTK widget; the caller packs it into its window.
// The context's assets must outlive the view (responses stream straight from them).
// Thread-safety: main thread only.
#pragma once

#include <webkit2/webkit2.h>

#include <functional>

#include "shell.hpp"

namespace vellumark::shell::gtk {

struct WebViewOptions {
    bool automation = false;
    bool open_links_externally = true;  // the open-in-browser facility is registered
};

// The view loads nothing yet; load kAppOrigin + the start page when ready.
WebKitWebView* create_web_view(const Context& context, WebKitUserContentManager* content,
                               const WebViewOptions& options);

// The address the window opens on: "vellumark://app" + the start page.
std::string start_uri(const Context& context);

}  // namespace vellumark::shell::gtk
