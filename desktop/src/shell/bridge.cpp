/*
 * Holds the page-side bridge script and the native-side rules for what that script posts.
 * `decode_message` parses one posted JSON text into an invoke call or a folder-dialog request.
 * `answer_call` runs an invoke through the dispatcher and turns any outcome into an Answer.
 * `classify_navigation` decides whether a URI stays in the window, opens in the default browser or
 * is refused. The message shapes built by the script and the field names read by `decode_message`
 * must stay in step.
 */
#include "bridge.hpp"

#include <algorithm>
#include <cctype>
#include <exception>

namespace vellumark::shell {
namespace {

// Defined once, frozen and non-configurable so the page's own scripts can use it but never
// swap it out. Rejections carry the error text itself (the message channel wraps it in an
// Error object), which is the contract browser mode keeps too.
constexpr std::string_view kBridgeScript = R"JS((() => {
  const handler = window.webkit && window.webkit.messageHandlers &&
                  window.webkit.messageHandlers.vellumark;
  const post = (message) => new Promise((resolve) => {
    resolve(handler.postMessage(JSON.stringify(message)));
  }).catch((e) => {
    throw (e instanceof Error) ? e.message : String(e);
  });
  const bridge = Object.freeze({
    invoke(name, args) {
      return post({kind: "invoke", name: String(name), args: args == null ? {} : args});
    },
    dialog: Object.freeze({
      open(options) {
        return post({kind: "dialog.open", options: options == null ? {} : options})
          .then((path) => path === undefined ? null : path);
      },
    }),
  });
  Object.defineProperty(window, "vellumarkBridge",
                        {value: bridge, writable: false, configurable: false, enumerable: true});
})();
)JS";

// An ASCII case-insensitive prefix test. The size check comes first, so std::equal never reads
// past the end of text.
bool starts_with_ci(std::string_view text, std::string_view prefix) {
    return text.size() >= prefix.size() &&
           std::equal(prefix.begin(), prefix.end(), text.begin(), [](char a, char b) {
               return std::tolower(static_cast<unsigned char>(a)) ==
                      std::tolower(static_cast<unsigned char>(b));
           });
}

}  // namespace

std::string_view bridge_script() {
    return kBridgeScript;
}

std::expected<BridgeMessage, std::string> decode_message(std::string_view text) {
    // Parsing with exceptions turned off returns a discarded value on bad text instead of
    // throwing.
    nlohmann::json msg = nlohmann::json::parse(text, nullptr, false);
    if (msg.is_discarded() || !msg.is_object()) return std::unexpected("malformed bridge message");
    auto kind = msg.find("kind");
    if (kind == msg.end() || !kind->is_string())
        return std::unexpected("bridge message without kind");
    if (*kind == "invoke") {
        auto name = msg.find("name");
        if (name == msg.end() || !name->is_string())
            return std::unexpected("invoke without a command name");
        // args starts as an empty object, so the dispatcher receives an object even when the page
        // sent none or null.
        InvokeCall call{name->get<std::string>(), nlohmann::json::object()};
        if (auto args = msg.find("args"); args != msg.end() && !args->is_null()) {
            if (!args->is_object())
                return std::unexpected("arguments of " + call.name + " must be an object");
            // Moves the args out of the local message, which is not used afterwards.
            call.args = std::move(*args);
        }
        return call;
    }
    if (*kind == "dialog.open") {
        DialogOpen open;
        // Dialog options are lenient, unlike invoke args: non-object options and a non-string
        // title are ignored rather than refused.
        if (auto options = msg.find("options"); options != msg.end() && options->is_object()) {
            open.directory = options->value("directory", false);
            if (auto title = options->find("title"); title != options->end() && title->is_string())
                open.title = title->get<std::string>();
        }
        return open;
    }
    // Any other kind string is refused.
    return std::unexpected("unknown bridge message kind");
}

Answer answer_call(const Dispatcher& dispatcher, const InvokeCall& call) {
    try {
        // An empty optional from the dispatcher means the name is unknown.
        if (auto answer = dispatcher(call.name, call.args)) return *answer;
        return Answer{false, "unknown command: " + call.name};
    } catch (const std::exception& e) {
        // The exception's text becomes the answer, so the page's promise rejects with it.
        return Answer{false, e.what()};
    } catch (...) {
        return Answer{false, "command " + call.name + " failed"};
    }
}

bool is_app_uri(std::string_view uri) {
    if (!starts_with_ci(uri, kAppOrigin)) return false;
    // "vellumark://app" alone or followed by a path; never another host such as "app.example".
    return uri.size() == kAppOrigin.size() || uri[kAppOrigin.size()] == '/';
}

// Checks run in order: app pages first, then http and https without regard to case. file:, data:,
// javascript: and every other scheme fall through to Refuse.
Navigation classify_navigation(std::string_view uri) {
    if (is_app_uri(uri)) return Navigation::Allow;
    if (starts_with_ci(uri, "http://") || starts_with_ci(uri, "https://"))
        return Navigation::OpenExternally;
    return Navigation::Refuse;
}

}  // namespace vellumark::shell
