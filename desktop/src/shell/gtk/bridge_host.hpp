// The native end of the page's bridge: a script message handler with reply on the window's user
// content manager. A call is decoded on the main thread, run on a worker of a small joinable
// pool, and its answer handed back to the main thread to resolve or reject the page's promise.
// A folder-picker request is answered by the native dialog. Messages from any page other than
// the app's own are refused.
//
// Ownership: the host owns its worker pool; destroying it disconnects the handler and joins the
// workers (a running command finishes first). Answers that arrive after the main loop ended are
// never delivered; that is only at exit.
// Thread-safety: construct, use and destroy on the main thread.
#pragma once

#include <webkit2/webkit2.h>

#include "gobject_ptr.hpp"
#include "shell.hpp"
#include "worker_pool.hpp"

namespace vellumark::shell::gtk {

class BridgeHost {
  public:
    // `content` is the window's content manager; the bridge script is added to it here, so
    // create the host before the view that uses the manager.
    BridgeHost(WebKitUserContentManager* content, Dispatcher dispatcher, bool dialog_enabled);
    ~BridgeHost();
    BridgeHost(const BridgeHost&) = delete;
    BridgeHost& operator=(const BridgeHost&) = delete;

    // The view and window the calls come from (the view's address decides whether a call is
    // accepted; the window parents the dialog).
    void attach(WebKitWebView* view, GtkWindow* window);

  private:
    static gboolean on_message(WebKitUserContentManager*, JSCValue* value,
                               WebKitScriptMessageReply* reply, gpointer self);
    void handle(JSCValue* value, WebKitScriptMessageReply* reply);

    ObjectPtr<WebKitUserContentManager> content_;
    Dispatcher dispatcher_;
    bool dialog_enabled_;
    WebKitWebView* view_ = nullptr;
    GtkWindow* window_ = nullptr;
    gulong handler_id_ = 0;
    WorkerPool pool_;
};

}  // namespace vellumark::shell::gtk
