// The page side of the call channel: the script that defines the page's global bridge object,
// the messages that script posts to the native side, and the rules for which addresses the
// window may show. Platform-free; a backend carries the messages and the answers.
//
// The bridge contract (the same in browser mode): `window.vellumarkBridge.invoke(name, args)`
// resolves with the command's parsed JSON answer or rejects with its error text (a string);
// `window.vellumarkBridge.dialog.open(options)` resolves with the chosen folder path or null.
//
// Thread-safety: every function here is pure; `answer_call` runs the dispatcher on the calling
// thread.
#pragma once

#include <expected>
#include <string>
#include <string_view>
#include <variant>

#include "shell.hpp"

namespace vellumark::shell {

// The page is served from this scheme and host: "vellumark://app/index.html".
inline constexpr std::string_view kAppScheme = "vellumark";
inline constexpr std::string_view kAppOrigin = "vellumark://app";

// The name of the script message handler the bridge posts to.
inline constexpr std::string_view kMessageHandler = "vellumark";

// The script injected into the app's page before any of the page's own scripts run.
std::string_view bridge_script();

struct InvokeCall {
    std::string name;
    nlohmann::json args;  // always an object
};

struct DialogOpen {
    bool directory = false;
    std::string title;
};

using BridgeMessage = std::variant<InvokeCall, DialogOpen>;

// Reads one posted message (JSON text). The error names what is wrong with it.
std::expected<BridgeMessage, std::string> decode_message(std::string_view text);

// Runs one call through the dispatcher: its answer, the unknown-command error, or the text of a
// fault that escaped the command.
Answer answer_call(const Dispatcher& dispatcher, const InvokeCall& call);

// Where a navigation may go.
enum class Navigation {
    Allow,           // the app's own pages
    OpenExternally,  // http and https: handed to the default browser, the window stays
    Refuse,          // anything else
};

Navigation classify_navigation(std::string_view uri);

// True when `uri` is one of the app's own pages (calls are accepted only from those).
bool is_app_uri(std::string_view uri);

}  // namespace vellumark::shell
