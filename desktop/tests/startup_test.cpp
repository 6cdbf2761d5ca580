/*
 * Checks the start-up wiring against a fake shell. build_context must fill the main window's
 * geometry and flags, the start page, icon, tray tooltip, every page file served expanded with its
 * content type, and the content security policy directives. setup_tray must add exactly one tray
 * menu whose event handler behaves like on_menu_event. Each call the handlers make on the shell is
 * appended to FakeApp's log, and the tests compare that log with the expected sequence.
 */
#include "startup.hpp"

#include <gtest/gtest.h>

#include <vector>

#include "page_files.hpp"

namespace vellumark::app {
namespace {

// Records what the start-up hook and the menu handler ask of the shell.
class FakeApp final : public shell::App, public shell::Window {
  public:
    // When false, window() returns nullptr for every label, so the show handler has no window to
    // act on.
    bool has_window = true;
    // When false, request_exit reports that the exit was not delivered, so the handler must fall
    // back to exit_now.
    bool exit_delivers = true;
    std::vector<std::string> log;
    std::vector<shell::TrayMenu> trays;

    shell::Window* window(std::string_view label) override {
        log.push_back("window " + std::string(label));
        // Only the label "main" yields a window; any other label gets nullptr.
        return has_window && label == "main" ? this : nullptr;
    }
    bool request_exit(int status) override {
        log.push_back("request_exit " + std::to_string(status));
        return exit_delivers;
    }
    [[noreturn]] void exit_now(int status) override {
        log.push_back("exit_now " + std::to_string(status));
        // Throwing keeps the noreturn promise without ending the test process; MenuEvents catches
        // it.
        throw std::runtime_error("process ended");  // stands in for the end of the process
    }
    std::expected<void, std::string> add_tray(shell::TrayMenu menu) override {
        trays.push_back(std::move(menu));
        return {};
    }
    bool show() override {
        log.push_back("show");
        return true;
    }
    bool set_focus() override {
        log.push_back("focus");
        return true;
    }
};

TEST(Startup, ContextCarriesTheWindowThePageAndThePolicy) {
    shell::Context c = build_context("png bytes");
    EXPECT_EQ(c.window.label, "main");
    EXPECT_EQ(c.window.title, "Vellumark");
    EXPECT_EQ(c.window.width, 1400);
    EXPECT_EQ(c.window.height, 900);
    EXPECT_EQ(c.window.min_width, 800);
    EXPECT_EQ(c.window.min_height, 600);
    EXPECT_TRUE(c.window.centred);
    EXPECT_TRUE(c.window.resizable);
    EXPECT_EQ(c.start_page, "/index.html");
    EXPECT_EQ(c.icon_png, "png bytes");
    EXPECT_EQ(c.tray_tooltip, "Vellumark");
    // Equal counts plus a successful lookup of each asset path tie the assets to the page file
    // table.
    ASSERT_EQ(c.assets.size(), page_files().size());
    for (const auto& a : c.assets) {
        SCOPED_TRACE(a.path);
        const PageFile* f = find_page_file(a.path);
        ASSERT_NE(f, nullptr);
        EXPECT_EQ(a.bytes, expand(*f));  // served expanded
        EXPECT_EQ(a.content_type, f->content_type);
    }
    for (const char* directive :
         {"default-src 'self'", "script-src 'self' 'unsafe-inline'",
          "style-src 'self' 'unsafe-inline'", "connect-src 'self' https://vellumark.app"})
        EXPECT_NE(c.content_security_policy.find(directive), std::string::npos) << directive;
}

TEST(Startup, HookPutsUpTheTrayMenuInOrder) {
    FakeApp app;
    ASSERT_TRUE(setup_tray(app).has_value());
    ASSERT_EQ(app.trays.size(), 1u);
    const auto& menu = app.trays[0];
    EXPECT_EQ(menu.tooltip, "Vellumark");
    ASSERT_EQ(menu.items.size(), 2u);
    EXPECT_EQ(menu.items[0].id, "show");
    EXPECT_EQ(menu.items[0].text, "Open Dashboard");
    EXPECT_EQ(menu.items[1].id, "quit");
    EXPECT_EQ(menu.items[1].text, "Quit");
    ASSERT_TRUE(menu.on_event);
    // Calling the stored handler directly shows the tray menu is wired to the same show, then
    // focus sequence.
    menu.on_event(app, "show");
    EXPECT_EQ(app.log, (std::vector<std::string>{"window main", "show", "focus"}));
}

// "Quit" with a capital shows that ids match case-sensitively. A failed request_exit must be
// followed by exit_now with the same status 0.
TEST(Startup, MenuEvents) {
    struct Case {
        const char* id;
        bool has_window;
        bool exit_delivers;
        std::vector<std::string> log;
    } cases[] = {
        {"show", true, true, {"window main", "show", "focus"}},
        {"show", false, true, {"window main"}},
        {"quit", true, true, {"request_exit 0"}},
        {"quit", true, false, {"request_exit 0", "exit_now 0"}},
        {"Quit", true, true, {}},
        {"other", true, true, {}},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.id);
        FakeApp app;
        app.has_window = c.has_window;
        app.exit_delivers = c.exit_delivers;
        // Only the quit case with an undelivered exit throws, from FakeApp's exit_now.
        try {
            on_menu_event(app, c.id);
        } catch (const std::runtime_error&) {
        }
        EXPECT_EQ(app.log, c.log);
    }
}

}  // namespace
}  // namespace vellumark::app
