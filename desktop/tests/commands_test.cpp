// The command table as the page calls it: names, argument decoding, the answer convention, the
// lock and its damaged mark, and the source and settings commands.
#include <gtest/gtest.h>

#include <chrono>
#include <future>
#include <stdexcept>

#include "app_fixture.hpp"

namespace vellumark::app::testing {
namespace {

// These are the eight commands that need an active source. Left out are setup_source and
// switch_source, which take a path and answer about it, and get_sources, which reads only the
// registry.
constexpr const char* kStateCommands[] = {
    "run_harvest", "verify_chain",        "get_settings",  "save_settings",
    "get_dashboard_data", "get_changes", "get_harvest_history", "export_report"};

// Valid arguments for each command, so that only the state decides the answer.
json valid_args(const std::string& name) {
    // save_settings is the only command here with a required argument. An empty settings object
    // passes decoding, so the state alone decides the reply.
    if (name == "save_settings") return {{"settings", json::object()}};
    return json::object();
}

using CommandTableTest = AppTest;

// Exactly these eleven names are known.
TEST_F(CommandTableTest, KnowsExactlyTheElevenNames) {
    for (const char* name : {"setup_source", "switch_source", "get_sources", "run_harvest",
                             "verify_chain", "get_settings", "save_settings", "get_dashboard_data",
                             "get_changes", "get_harvest_history", "export_report"}) {
        EXPECT_TRUE(table_.has(name)) << name;
    }
    // Names match exactly: an empty name, a changed case and a trailing space are all unknown. An
    // unknown name gets no reply value at all, not an error reply.
    for (const char* name : {"", "Get_Sources", "get_sources ", "serve"}) {
        EXPECT_FALSE(table_.has(name)) << name;
        EXPECT_FALSE(table_.call(name, json::object()).has_value()) << name;
    }
}

TEST_F(CommandTableTest, WithoutActiveSourceEveryStateCommandSaysSo) {
    // Registering a folder does not make it active. Only switch_source does that, as the fixture's
    // activate shows.
    config::register_source((work_ / "registered").string(), "local");  // a registry is no source
    for (const char* name : kStateCommands) {
        SCOPED_TRACE(name);
        EXPECT_EQ(error(name, valid_args(name)), "No source configured");
    }
    // The registry is answered as an array of path and source_type objects even though no source
    // is active.
    EXPECT_EQ(call("get_sources").body,
              R"([{"path":")" + (work_ / "registered").string() + R"(","source_type":"local"}])");
}

// Decoding errors all follow "invalid args `<arg>` for command `<name>`: …", with "field `<f>`: …"
// added inside settings. A top-level array is read as a missing field, not a type error. For the
// u32 fields, -1 is a type error, while 4294967296 (2^32, one past the u32 maximum) is a value
// error.
TEST_F(CommandTableTest, DecodesArgumentsBeforeTheCommandRuns) {
    // No source is active, so any command that ran would answer "No source configured".
    // Arguments as the page's JSON text, parsed as the bridge parses it.
    const struct {
        const char* command;
        const char* args;
        const char* text;
    } cases[] = {
        {"setup_source", "{}",
         "invalid args `path` for command `setup_source`: missing field `path`"},
        {"setup_source", R"({"path":5})",
         "invalid args `path` for command `setup_source`: invalid type: unsigned integer, "
         "expected a string"},
        {"switch_source", R"({"path":null})",
         "invalid args `path` for command `switch_source`: invalid type: null, expected a string"},
        {"switch_source", "[]",
         "invalid args `path` for command `switch_source`: missing field `path`"},
        {"save_settings", "{}",
         "invalid args `settings` for command `save_settings`: missing field `settings`"},
        {"save_settings", R"({"settings":"x"})",
         "invalid args `settings` for command `save_settings`: invalid type: string, expected an "
         "object"},
        {"save_settings", R"({"settings":{"interval_minutes":-1}})",
         "invalid args `settings` for command `save_settings`: field `interval_minutes`: invalid "
         "type: integer, expected u32"},
        {"save_settings", R"({"settings":{"interval_minutes":4294967296}})",
         "invalid args `settings` for command `save_settings`: field `interval_minutes`: invalid "
         "value: 4294967296, expected u32"},
        {"save_settings", R"({"settings":{"snapshot_retain":1.5}})",
         "invalid args `settings` for command `save_settings`: field `snapshot_retain`: invalid "
         "type: floating-point number, expected u32"},
        {"save_settings", R"({"settings":{"snapshot_retain":"10"}})",
         "invalid args `settings` for command `save_settings`: field `snapshot_retain`: invalid "
         "type: string, expected u32"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.args);
        EXPECT_EQ(error(c.command, json::parse(c.args)), c.text);
    }
    // Extra keys are ignored, and commands without arguments take any object.
    EXPECT_EQ(error("get_settings", {{"path", 1}, {"settings", "x"}}), "No source configured");
    // A null field counts as absent, and unknown keys inside settings and at the top level are
    // ignored.
    EXPECT_EQ(error("save_settings", {{"settings", {{"interval_minutes", nullptr}, {"x", 1}}},
                                      {"extra", true}}),
              "No source configured");
}

TEST_F(CommandTableTest, SetupRejectsWhatIsNotADirectory) {
    const auto file = work_ / "file.txt";
    vellumark::testing::write_file(file, "x");
    // A path that does not exist, with quotes and a non-ASCII letter, is echoed in the error text
    // unescaped.
    const std::string odd = (work_ / "no such \"dir\" é").string();  // quotes and non-ASCII
    for (const std::string& path : {file.string(), odd}) {
        SCOPED_TRACE(path);
        EXPECT_EQ(error("setup_source", {{"path", path}}), "Not a directory: " + path);
    }
    // A refused setup leaves nothing behind: no data directory beside the file, no created folder,
    // no registry entry and no active source.
    EXPECT_FALSE(std::filesystem::exists(work_ / ".vellumark"));
    EXPECT_FALSE(std::filesystem::exists(odd));
    EXPECT_EQ(call("get_sources").body, "[]");
    EXPECT_EQ(error("get_settings"), "No source configured");
}

TEST_F(CommandTableTest, SwitchNeedsTheRegisteredSpelling) {
    const auto folder = (work_ / "src").string();
    // A path that has not been registered is not found.
    EXPECT_EQ(error("switch_source", {{"path", folder}}), "Source not found");
    config::register_source(folder, "local");
    // A trailing slash makes the text differ from the registered one, so it is not found. Paths
    // are compared as written.
    EXPECT_EQ(error("switch_source", {{"path", folder + "/"}}), "Source not found");
    EXPECT_EQ(error("get_settings"), "No source configured");
    // A registered folder that does not exist becomes active all the same.
    EXPECT_EQ(call("switch_source", {{"path", folder}}).body, "true");
    // With no config file, the answer is the defaults, 60 and 10.
    EXPECT_EQ(call("get_settings").body, R"({"interval_minutes":60,"snapshot_retain":10})");
}

TEST_F(CommandTableTest, SettingsRoundTripKeepsEveryOtherField) {
    const auto folder = activate("src");
    EXPECT_FALSE(std::filesystem::exists(config::data_dir(folder) / "config.json"));
    EXPECT_EQ(call("get_settings").body, R"({"interval_minutes":60,"snapshot_retain":10})");

    config::Config stored;
    stored.target = "kept";
    stored.exclude = {"*.log"};
    stored.snapshot_retain = 3;
    // The stored config carries fields the page never sees (target, exclude) and a retain of 3, so
    // the next save must keep them.
    ASSERT_TRUE(config::save_config(folder, stored).has_value());

    EXPECT_EQ(call("save_settings", {{"settings", {{"interval_minutes", 15}}}}).body, "true");
    auto expected = stored;
    expected.interval_minutes = 15;
    // The whole loaded config equals the stored one with only interval_minutes changed, which
    // proves the other fields were kept.
    EXPECT_EQ(config::load_config(folder), expected);
    EXPECT_EQ(call("get_settings").body, R"({"interval_minutes":15,"snapshot_retain":3})");

    // An empty object (or nulls) writes the loaded settings back unchanged.
    const auto before = vellumark::testing::read_file(config::data_dir(folder) / "config.json");
    EXPECT_EQ(call("save_settings", {{"settings", json::object()}}).body, "true");
    EXPECT_EQ(call("save_settings", {{"settings", {{"snapshot_retain", nullptr}}}}).body, "true");
    // The file is compared byte for byte, so saving unchanged settings rewrites the same text.
    EXPECT_EQ(vellumark::testing::read_file(config::data_dir(folder) / "config.json"), before);

    // Zero and the largest u32 are accepted; the interface checks for positive values.
    EXPECT_EQ(call("save_settings",
                   {{"settings", {{"interval_minutes", 0}, {"snapshot_retain", 4294967295u}}}})
                  .body,
              "true");
    // 4294967295 is the u32 maximum, and the answer reports it unchanged.
    EXPECT_EQ(call("get_settings").body, R"({"interval_minutes":0,"snapshot_retain":4294967295})");
}

TEST_F(CommandTableTest, SavingWithoutASettingsFileWritesTheDefaultsPlusTheValues) {
    const auto folder = activate("src");
    EXPECT_EQ(call("save_settings", {{"settings", {{"snapshot_retain", 7}}}}).body, "true");
    config::Config expected;
    expected.snapshot_retain = 7;
    // Without a settings file, the saved config is the default Config with only snapshot_retain
    // set to 7.
    EXPECT_EQ(config::load_config(folder), expected);
}

TEST_F(CommandTableTest, SaveSettingsReportsTheWriteFailure) {
    const auto folder = activate("src");
    // A file where the data directory should be makes the write fail.
    vellumark::testing::write_file(config::data_dir(folder), "not a directory");
    // Only a non-empty text is required; its wording is not pinned.
    const auto text = error("save_settings", {{"settings", {{"interval_minutes", 5}}}});
    EXPECT_FALSE(text.empty());
    // The failed save leaves the settings at their defaults.
    EXPECT_EQ(call("get_settings").body, R"({"interval_minutes":60,"snapshot_retain":10})");
}

TEST_F(CommandTableTest, AnExceptionUnderTheLockPoisonsEveryStateCommand) {
    const auto folder = activate("src");
    // An ordinary error answer, or an exception after the lock is released, leaves it healthy.
    EXPECT_EQ(error("switch_source", {{"path", "elsewhere"}}), "Source not found");
    try {
        { auto lock = state_.lock(); }
        throw std::runtime_error("after release");
    } catch (const std::runtime_error&) {
    }
    EXPECT_TRUE(call("get_settings").ok);

    try {
        // This time the guard is still alive when the exception leaves its scope. This is the case
        // that marks the state damaged for later callers.
        auto lock = state_.lock();
        ASSERT_TRUE(lock.has_value());
        throw std::runtime_error("fault inside");
    } catch (const std::runtime_error&) {
    }
    for (const char* name : kStateCommands) {
        SCOPED_TRACE(name);
        EXPECT_EQ(error(name, valid_args(name)), "poisoned lock: another task failed inside");
    }
    // Even a valid switch to the registered folder is refused once the state is marked.
    EXPECT_EQ(error("switch_source", {{"path", folder}}),
              "poisoned lock: another task failed inside");
    // The mark stays, and get_sources never takes the lock.
    EXPECT_EQ(error("get_settings"), "poisoned lock: another task failed inside");
    // get_sources still answers, because it never takes the lock.
    EXPECT_TRUE(call("get_sources").ok);
}

TEST_F(CommandTableTest, GetSourcesAnswersWhileAnotherCommandHoldsTheLock) {
    config::register_source("/some/folder", "local");
    // The test thread keeps this guard while the async calls run.
    auto held = state_.lock();
    ASSERT_TRUE(held.has_value());
    auto sources = std::async(std::launch::async, [this] { return call("get_sources").body; });
    // A ready result within ten seconds shows that get_sources did not wait for the held lock.
    ASSERT_EQ(sources.wait_for(std::chrono::seconds(10)), std::future_status::ready);
    EXPECT_EQ(sources.get(), R"([{"path":"/some/folder","source_type":"local"}])");

    // A state command waits for the holder instead.
    auto settings = std::async(std::launch::async, [this] { return call("get_settings").body; });
    // Still pending after 200 ms: get_settings is blocked waiting for the lock.
    EXPECT_EQ(settings.wait_for(std::chrono::milliseconds(200)), std::future_status::timeout);
    { auto released = std::move(*held); }
    // No source was activated in this test, so the released call answers the missing-source error
    // text.
    EXPECT_EQ(settings.get(), "No source configured");
}

TEST_F(CommandTableTest, VerifyChainAnswersTheVerificationNotAnError) {
    const auto folder = activate("src");
    // With no ledger file, the reply is still a success carrying valid null, zero entries and the
    // error text inside the answer.
    EXPECT_EQ(call("verify_chain").body,
              R"({"valid":null,"entries":0,"breaks":[],"first":null,"last":null,)"
              R"("error":"No ledger found"})");
    // Opening the ledger connection creates an empty ledger; value() throws if opening fails.
    db::get_ledger_connection(folder).value();  // an empty ledger
    EXPECT_EQ(ok("verify_chain")["error"], "Ledger empty");
    // append_entry applies the chain rules, so the single entry verifies and is both first and
    // last, with seq 1.
    append_entry(folder, {"e1", "2025-03-01T10:00:00.000001Z", "file_created", "provenance.harvest",
                          R"({"file_path":"a"})", "host"});
    EXPECT_EQ(call("verify_chain").body,
              R"({"valid":true,"entries":1,"breaks":[],)"
              R"("first":{"seq":1,"timestamp":"2025-03-01T10:00:00.000001Z"},)"
              R"("last":{"seq":1,"timestamp":"2025-03-01T10:00:00.000001Z"},"error":null})");
}

}  // namespace
}  // namespace vellumark::app::testing
