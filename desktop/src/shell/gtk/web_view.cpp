#include "web_view.hpp"

#include <libsoup/soup.h>

#include "bridge.hpp"

namespace vellumark::shell::gtk {
namespace {

const Asset* find_asset(const Context& context, std::string_view path) {
    if (path.empty() || path == "/") path = context.start_page;
    for (const auto& a : context.assets)
        if (a.path == path) return &a;
    return nullptr;
}

// Serves the app's files from memory. Every response carries the content security policy, so
// the page can load nothing but its own files and talk to nothing but its own origin and the
// maker's site.
void serve_asset(WebKitURISchemeRequest* request, gpointer data) {
    const auto& context = *static_cast<const Context*>(data);
    const char* uri = webkit_uri_scheme_request_get_uri(request);
    const Asset* asset = is_app_uri(uri)
                             ? find_asset(context, webkit_uri_scheme_request_get_path(request))
                             : nullptr;
    if (!asset) {
        g_autoptr(GError) error =
            g_error_new(G_IO_ERROR, G_IO_ERROR_NOT_FOUND, "no such page: %s", uri);
        webkit_uri_scheme_request_finish_error(request, error);
        return;
    }
    g_autoptr(GInputStream) stream =
        g_memory_input_stream_new_from_data(asset->bytes.data(), asset->bytes.size(), nullptr);
    g_autoptr(WebKitURISchemeResponse) response =
        webkit_uri_scheme_response_new(stream, static_cast<gint64>(asset->bytes.size()));
    webkit_uri_scheme_response_set_status(response, 200, nullptr);
    // The response's MIME type is the bare type: with parameters ("; charset=utf-8") WebKit
    // would not recognise a script or style sheet, and under nosniff refuse to run it. The
    // charset travels in the Content-Type header.
    const std::string& type = asset->content_type;
    const std::string mime = type.substr(0, type.find(';'));
    webkit_uri_scheme_response_set_content_type(response, mime.c_str());
    SoupMessageHeaders* headers = soup_message_headers_new(SOUP_MESSAGE_HEADERS_RESPONSE);
    soup_message_headers_append(headers, "Content-Type", type.c_str());
    soup_message_headers_append(headers, "Content-Security-Policy",
                                context.content_security_policy.c_str());
    soup_message_headers_append(headers, "X-Content-Type-Options", "nosniff");
    webkit_uri_scheme_response_set_http_headers(response, headers);  // takes the headers
    webkit_uri_scheme_request_finish_with_response(request, response);
}

void launched(GObject*, GAsyncResult* result, gpointer) {
    // No default browser is not worth a message: the click simply does nothing.
    g_autoptr(GError) error = nullptr;
    g_app_info_launch_default_for_uri_finish(result, &error);
}

gboolean decide_policy(WebKitWebView*, WebKitPolicyDecision* decision,
                       WebKitPolicyDecisionType type, gpointer data) {
    if (type == WEBKIT_POLICY_DECISION_TYPE_RESPONSE) return FALSE;  // default handling
    const bool external_allowed = GPOINTER_TO_INT(data) != 0;
    auto* action = webkit_navigation_policy_decision_get_navigation_action(
        WEBKIT_NAVIGATION_POLICY_DECISION(decision));
    const char* uri = webkit_uri_request_get_uri(webkit_navigation_action_get_request(action));
    switch (classify_navigation(uri ? uri : "")) {
        case Navigation::Allow:
            // The app is one window: a request for a new one is refused, a navigation within
            // the window to its own pages goes ahead.
            if (type == WEBKIT_POLICY_DECISION_TYPE_NEW_WINDOW_ACTION) {
                webkit_policy_decision_ignore(decision);
            } else {
                webkit_policy_decision_use(decision);
            }
            return TRUE;
        case Navigation::OpenExternally:
            if (external_allowed)
                g_app_info_launch_default_for_uri_async(uri, nullptr, nullptr, launched, nullptr);
            webkit_policy_decision_ignore(decision);
            return TRUE;
        case Navigation::Refuse:
            webkit_policy_decision_ignore(decision);
            return TRUE;
    }
    return FALSE;
}

WebKitWebView* create_view_for_automation(WebKitAutomationSession*, gpointer view) {
    return WEBKIT_WEB_VIEW(view);
}

void automation_started(WebKitWebContext*, WebKitAutomationSession* session, gpointer data) {
    auto* view = static_cast<WebKitWebView*>(data);
    g_autoptr(WebKitApplicationInfo) info = webkit_application_info_new();
    webkit_application_info_set_name(info, "Vellumark");
    webkit_application_info_set_version(info, 1, 0, 0);
    webkit_automation_session_set_application_info(session, info);
    g_signal_connect(session, "create-web-view", G_CALLBACK(create_view_for_automation), view);
}

}  // namespace

std::string start_uri(const Context& context) {
    return std::string(kAppOrigin) + context.start_page;
}

WebKitWebView* create_web_view(const Context& context, WebKitUserContentManager* content,
                               const WebViewOptions& options) {
    // Ephemeral: the page keeps nothing on disk; all state lives with the commands.
    WebKitWebContext* web_context = webkit_web_context_new_ephemeral();
    // The web processes run under bubblewrap. Containers that cannot run it set
    // WEBKIT_DISABLE_SANDBOX_THIS_IS_DANGEROUS=1 in the environment (read by WebKit itself).
    webkit_web_context_set_sandbox_enabled(web_context, TRUE);
    webkit_web_context_set_automation_allowed(web_context, options.automation);

    const std::string scheme(kAppScheme);
    webkit_web_context_register_uri_scheme(web_context, scheme.c_str(), serve_asset,
                                           const_cast<Context*>(&context), nullptr);
    WebKitSecurityManager* security = webkit_web_context_get_security_manager(web_context);
    webkit_security_manager_register_uri_scheme_as_secure(security, scheme.c_str());

    WebKitSettings* settings = webkit_settings_new_with_settings(
        "enable-developer-extras", FALSE, "javascript-can-open-windows-automatically", FALSE,
        "allow-file-access-from-file-urls", FALSE, "allow-universal-access-from-file-urls", FALSE,
        "enable-back-forward-navigation-gestures", FALSE, nullptr);

    auto* view = WEBKIT_WEB_VIEW(g_object_new(WEBKIT_TYPE_WEB_VIEW, "web-context", web_context,
                                              "user-content-manager", content, "settings", settings,
                                              "is-controlled-by-automation",
                                              options.automation ? TRUE : FALSE, nullptr));
    g_object_unref(settings);

    g_signal_connect(view, "decide-policy", G_CALLBACK(decide_policy),
                     GINT_TO_POINTER(options.open_links_externally ? 1 : 0));
    if (options.automation)
        g_signal_connect(web_context, "automation-started", G_CALLBACK(automation_started), view);
    // The context lives exactly as long as the view.
    g_object_set_data_full(G_OBJECT(view), "vellumark-web-context", web_context, g_object_unref);
    return view;
}

}  // namespace vellumark::shell::gtk
