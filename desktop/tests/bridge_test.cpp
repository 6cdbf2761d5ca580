/*
 * Tests the page-to-shell bridge without a window. It covers decoding page messages into invoke
 * calls or dialog requests and turning a dispatcher's answers, missing names and exceptions into
 * replies. It also covers sorting navigation targets into allowed, sent out or refused, and
 * checking that the injected script names the global and the message handler.
 */
#include "shell/bridge.hpp"

#include <gtest/gtest.h>

#include <stdexcept>

namespace vellumark::shell {
namespace {

TEST(BridgeMessage, DecodesCallsAndDialogRequests) {
    auto call =
        decode_message(R"({"kind":"invoke","name":"setup_source","args":{"path":"/a \"b\""}})");
    ASSERT_TRUE(call.has_value());
    auto* invoke = std::get_if<InvokeCall>(&*call);
    ASSERT_NE(invoke, nullptr);
    EXPECT_EQ(invoke->name, "setup_source");
    EXPECT_EQ(invoke->args, nlohmann::json({{"path", "/a \"b\""}}));

    // Missing or null arguments are an empty object: commands without arguments ignore it.
    for (const char* text : {R"({"kind":"invoke","name":"get_sources"})",
                             R"({"kind":"invoke","name":"get_sources","args":null})"}) {
        SCOPED_TRACE(text);
        auto m = decode_message(text);
        ASSERT_TRUE(m.has_value());
        EXPECT_EQ(std::get<InvokeCall>(*m).args, nlohmann::json::object());
    }

    // A dialog request decodes into DialogOpen, with its options object read into the directory
    // flag and the title.
    auto open = decode_message(
        R"({"kind":"dialog.open","options":{"directory":true,"title":"Select folder to watch"}})");
    ASSERT_TRUE(open.has_value());
    auto* dialog = std::get_if<DialogOpen>(&*open);
    ASSERT_NE(dialog, nullptr);
    EXPECT_TRUE(dialog->directory);
    EXPECT_EQ(dialog->title, "Select folder to watch");
}

TEST(BridgeMessage, RejectsMalformedMessages) {
    // Each text is refused: empty or non-JSON text, a non-object, a missing or non-string kind, a
    // missing or non-string name, args that are an array or a string rather than an object or
    // null, and an unknown kind.
    for (const char* text :
         {"", "not json", "[]", R"({"name":"x"})", R"({"kind":7})", R"({"kind":"invoke"})",
          R"({"kind":"invoke","name":3})", R"({"kind":"invoke","name":"x","args":[1]})",
          R"({"kind":"invoke","name":"x","args":"path"})", R"({"kind":"eval","code":"x"})"}) {
        SCOPED_TRACE(text);
        EXPECT_FALSE(decode_message(text).has_value());
    }
}

TEST(BridgeCall, AnswersUnknownNamesAndEscapedFaultsAsErrorText) {
    Dispatcher table = [](std::string_view name,
                          const nlohmann::json& args) -> std::optional<Answer> {
        if (name == "echo") return Answer{true, args.dump()};
        if (name == "fails") return Answer{false, "Chemin «introuvable» \"x\""};
        if (name == "throws") throw std::runtime_error("disk on fire");
        return std::nullopt;
    };
    struct Case {
        const char* name;
        bool ok;
        const char* body;
    } cases[] = {
        {"echo", true, R"({"a":1})"},
        {"fails", false, "Chemin «introuvable» \"x\""},  // error texts pass unchanged
        {"throws", false, "disk on fire"},
        {"Echo", false, "unknown command: Echo"},  // names are case-sensitive
        {"no_such", false, "unknown command: no_such"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        // Every case passes the same args {"a":1}, which is why echo's body is exactly {"a":1}.
        Answer a = answer_call(table, InvokeCall{c.name, {{"a", 1}}});
        EXPECT_EQ(a.ok, c.ok);
        EXPECT_EQ(a.body, c.body);
    }
}

// The host must be exactly "app": "application" and "app.example.com" show that a matching prefix
// is not enough. Scheme and host are compared case-insensitively. Only http and https go out;
// every other scheme, and the empty text, is refused.
TEST(BridgeNavigation, KeepsTheWindowOnTheAppAndSendsWebLinksOut) {
    struct Case {
        const char* uri;
        Navigation expected;
    } cases[] = {
        {"vellumark://app/index.html", Navigation::Allow},
        {"vellumark://app/", Navigation::Allow},
        {"vellumark://app", Navigation::Allow},
        {"VELLUMARK://APP/app.js", Navigation::Allow},
        {"vellumark://application/index.html", Navigation::Refuse},
        {"vellumark://app.example.com/", Navigation::Refuse},
        {"https://vellumark.app/docs", Navigation::OpenExternally},
        {"http://example.com", Navigation::OpenExternally},
        {"HTTPS://EXAMPLE.COM", Navigation::OpenExternally},
        {"file:///etc/passwd", Navigation::Refuse},
        {"javascript:alert(1)", Navigation::Refuse},
        {"data:text/html,<b>x</b>", Navigation::Refuse},
        {"about:blank", Navigation::Refuse},
        {"mailto:someone@example.com", Navigation::Refuse},
        {"", Navigation::Refuse},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.uri);
        EXPECT_EQ(classify_navigation(c.uri), c.expected);
    }
}

TEST(BridgeScript, DefinesTheGlobalBridgeAndPostsToTheHandler) {
    const std::string_view script = bridge_script();
    // The global's name is searched for with its quotes, so a longer identifier containing it
    // would not match.
    EXPECT_NE(script.find("\"vellumarkBridge\""), std::string_view::npos);
    EXPECT_NE(script.find(std::string("messageHandlers.") + std::string(kMessageHandler)),
              std::string_view::npos);
}

}  // namespace
}  // namespace vellumark::shell
