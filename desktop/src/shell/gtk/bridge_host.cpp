#include "bridge_host.hpp"

#include <memory>
#include <string>

#include "bridge.hpp"
#include "folder_dialog.hpp"

namespace vellumark::shell::gtk {
namespace {

// Commands mostly wait on one lock, so a few workers are plenty; more than one lets the calls
// that take no lock (the source list) answer while a scan runs.
constexpr std::size_t kWorkers = 3;

// One reply owed to the page. Created, answered and released on the main thread.
struct PendingReply {
    WebKitScriptMessageReply* reply;
    ObjectPtr<JSCContext> js;
    Answer answer;

    PendingReply(WebKitScriptMessageReply* r, JSCContext* c)
        : reply(webkit_script_message_reply_ref(r)), js(retain(c)) {}
    ~PendingReply() { webkit_script_message_reply_unref(reply); }
    PendingReply(const PendingReply&) = delete;
    PendingReply& operator=(const PendingReply&) = delete;

    void send() {
        if (!answer.ok) {
            webkit_script_message_reply_return_error_message(reply, answer.body.c_str());
            return;
        }
        g_autoptr(JSCValue) value = jsc_value_new_from_json(js.get(), answer.body.c_str());
        if (!value || jsc_context_get_exception(js.get())) {
            jsc_context_clear_exception(js.get());
            webkit_script_message_reply_return_error_message(reply, "malformed answer");
            return;
        }
        webkit_script_message_reply_return_value(reply, value);
    }
};

void reject(WebKitScriptMessageReply* reply, const std::string& text) {
    webkit_script_message_reply_return_error_message(reply, text.c_str());
}

gboolean deliver(gpointer data) {
    std::unique_ptr<std::shared_ptr<PendingReply>> box(
        static_cast<std::shared_ptr<PendingReply>*>(data));
    (*box)->send();
    return G_SOURCE_REMOVE;
}

}  // namespace

BridgeHost::BridgeHost(WebKitUserContentManager* content, Dispatcher dispatcher,
                       bool dialog_enabled)
    : content_(retain(content)),
      dispatcher_(std::move(dispatcher)),
      dialog_enabled_(dialog_enabled),
      pool_(kWorkers) {
    const std::string script(bridge_script());
    const std::string allowed = std::string(kAppOrigin) + "/*";
    const char* allow_list[] = {allowed.c_str(), nullptr};
    WebKitUserScript* user_script =
        webkit_user_script_new(script.c_str(), WEBKIT_USER_CONTENT_INJECT_TOP_FRAME,
                               WEBKIT_USER_SCRIPT_INJECT_AT_DOCUMENT_START, allow_list, nullptr);
    webkit_user_content_manager_add_script(content, user_script);
    webkit_user_script_unref(user_script);

    const std::string name(kMessageHandler);
    webkit_user_content_manager_register_script_message_handler_with_reply(content, name.c_str(),
                                                                           nullptr);
    const std::string signal = "script-message-with-reply-received::" + name;
    handler_id_ = g_signal_connect(content, signal.c_str(), G_CALLBACK(on_message), this);
}

BridgeHost::~BridgeHost() {
    g_signal_handler_disconnect(content_.get(), handler_id_);
}

void BridgeHost::attach(WebKitWebView* view, GtkWindow* window) {
    view_ = view;
    window_ = window;
}

gboolean BridgeHost::on_message(WebKitUserContentManager*, JSCValue* value,
                                WebKitScriptMessageReply* reply, gpointer self) {
    static_cast<BridgeHost*>(self)->handle(value, reply);
    return TRUE;  // answered now or later, by us
}

void BridgeHost::handle(JSCValue* value, WebKitScriptMessageReply* reply) {
    const char* page = view_ ? webkit_web_view_get_uri(view_) : nullptr;
    if (!page || !is_app_uri(page)) return reject(reply, "calls are accepted only from the app");
    if (!jsc_value_is_string(value)) return reject(reply, "malformed bridge message");
    g_autofree char* text = jsc_value_to_string(value);
    auto message = decode_message(text);
    if (!message) return reject(reply, message.error());

    auto pending = std::make_shared<PendingReply>(reply, jsc_value_get_context(value));
    if (auto* open = std::get_if<DialogOpen>(&*message)) {
        if (!dialog_enabled_) return reject(reply, "the dialog is not available");
        pick_path(window_, *open, [pending](std::optional<std::string> path) {
            // A path that is not valid UTF-8 reaches the page with U+FFFD in place of the bad
            // bytes; the page can only show it, never use it to find the folder.
            pending->answer =
                Answer{true, path ? nlohmann::json(*path).dump(
                                        -1, ' ', false, nlohmann::json::error_handler_t::replace)
                                  : "null"};
            pending->send();
        });
        return;
    }
    auto call = std::get<InvokeCall>(std::move(*message));
    const bool queued = pool_.post([this, pending, call = std::move(call)]() mutable {
        pending->answer = answer_call(dispatcher_, call);
        // The last reference travels to the main thread, where the reply is sent and released.
        g_idle_add(deliver, new std::shared_ptr<PendingReply>(std::move(pending)));
    });
    if (!queued) reject(reply, "the program is closing");
}

}  // namespace vellumark::shell::gtk
