/*
 * Checks the per-source config file and the home-directory sources registry. The tests cover exact
 * serialised text and strict parsing, where any type or range error makes the whole record fall
 * back to defaults. They also cover the .invalid backup kept when saving over unreadable text, and
 * deduplicated registration. Files are written into a TempDir, and the registry tests wrap one in
 * ScopedHome.
 */
#include "vellumark/config.hpp"

#include <gtest/gtest.h>
#include <sys/stat.h>

#include "test_util.hpp"

namespace vellumark::config {
namespace {

using vellumark::testing::read_file;
using vellumark::testing::ScopedHome;
using vellumark::testing::TempDir;
using vellumark::testing::write_file;

// These are the exact bytes save_config writes for a default Config: a fixed key order, a
// two-space indent and a trailing newline.
constexpr std::string_view kDefaultFile = R"({
  "target": "",
  "provider": "local",
  "exclude": [],
  "include": [],
  "interval_minutes": 60,
  "report_to": "",
  "report_format": "both",
  "deployment_name": "",
  "snapshot_retain": 10,
  "notify_email": "",
  "notify_on": [],
  "smtp_host": "",
  "smtp_port": 587,
  "smtp_user": "",
  "smtp_pass": "",
  "smtp_from": ""
}
)";

TEST(Config, DefaultFileTextIsExact) {
    EXPECT_EQ(config_text(Config{}), kDefaultFile);
    EXPECT_EQ(default_report_format(), "both");
}

struct ReadCase {
    const char* name;
    const char* text;
    bool valid;  // false: the whole record falls back to the defaults
};

class ConfigRead : public ::testing::TestWithParam<ReadCase> {};

// Every valid case changes at least one field from its default, so valid text can be told apart
// from a fallback by comparing with Config{}.
TEST_P(ConfigRead, ReadsStrictly) {
    TempDir dir;
    write_file(dir / ".vellumark/config.json", GetParam().text);
    const Config c = load_config(dir.path());
    if (GetParam().valid) {
        EXPECT_NE(c, Config{}) << "a valid file with a changed value should not read as defaults";
    } else {
        EXPECT_EQ(c, Config{});
    }
}

// Unknown keys are skipped, and integers must fit their field: u32 up to 4294967295, ports up to
// 65535. A sign or fraction is rejected, even 2.0. Nulls, wrong element types, duplicate keys, a
// non-object top level, trailing text and bad UTF-8 each reject the whole file.
INSTANTIATE_TEST_SUITE_P(
    Cases, ConfigRead,
    ::testing::Values(
        ReadCase{"only_interval", R"({"interval_minutes": 5})", true},
        ReadCase{"unknown_key_ignored", R"({"zzz": [1], "smtp_port": 25})", true},
        ReadCase{"max_u32", R"({"snapshot_retain": 4294967295})", true},
        ReadCase{"max_u16", R"({"smtp_port": 65535})", true},
        ReadCase{"lists", R"({"exclude": ["logs/", "*.log"], "notify_on": []})", true},
        ReadCase{"negative", R"({"interval_minutes": -1})", false},
        ReadCase{"fraction", R"({"interval_minutes": 1.5})", false},
        ReadCase{"float_integral", R"({"interval_minutes": 2.0})", false},
        ReadCase{"u32_overflow", R"({"interval_minutes": 4294967296})", false},
        ReadCase{"port_overflow", R"({"smtp_port": 70000})", false},
        ReadCase{"null_string", R"({"target": null})", false},
        ReadCase{"string_for_list", R"({"exclude": "logs"})", false},
        ReadCase{"number_in_list", R"({"include": ["src", 3]})", false},
        ReadCase{"string_for_number", R"({"smtp_port": "587"})", false},
        ReadCase{"duplicate_key", R"({"interval_minutes": 5, "interval_minutes": 6})", false},
        ReadCase{"not_json", "{interval_minutes: 5}", false},
        ReadCase{"trailing_garbage", R"({"interval_minutes": 5} x)", false},
        ReadCase{"array_top", R"([{"interval_minutes": 5}])", false},
        ReadCase{"invalid_utf8", "{\"target\": \"\xff\"}", false}),
    [](const auto& info) { return std::string(info.param.name); });

TEST(Config, PartialFileLoadsAndSavesAllKeys) {
    TempDir dir;
    write_file(dir / ".vellumark/config.json", R"({"interval_minutes": 5, "extra": true})");
    Config c = load_config(dir.path());
    EXPECT_EQ(c.interval_minutes, 5u);
    Config expected;
    expected.interval_minutes = 5;
    EXPECT_EQ(c, expected);
    ASSERT_TRUE(save_config(dir.path(), c));
    std::string want(kDefaultFile);
    // The first "60" in the default text is the interval value, since no other default contains
    // those digits.
    want.replace(want.find("60"), 2, "5");
    EXPECT_EQ(read_file(dir / ".vellumark/config.json"), want);
    // No backup is made when the existing file parsed.
    EXPECT_FALSE(std::filesystem::exists(dir / ".vellumark/config.json.invalid"));
}

TEST(Config, MissingOrDirectoryReadsAsDefaults) {
    TempDir dir;
    EXPECT_EQ(load_config(dir.path()), Config{});
    std::filesystem::create_directories(dir / ".vellumark/config.json");
    EXPECT_EQ(load_config(dir.path()), Config{});
}

TEST(Config, RoundTripKeepsCarriedFields) {
    TempDir dir;
    Config c;
    c.target = "t";
    c.exclude = {"a", "b/"};
    c.smtp_pass = "s3cret";
    c.smtp_port = 25;
    c.notify_on = {"deleted"};
    // Saving creates the missing nested/src directories before writing.
    ASSERT_TRUE(save_config(dir / "nested/src", c));
    EXPECT_EQ(load_config(dir / "nested/src"), c);
}

TEST(Config, SaveKeepsInvalidTextAndNeverLeavesTemporaries) {
    TempDir dir;
    const auto file = dir / ".vellumark/config.json";
    // A // comment is not JSON, so this file loads as defaults even though it sets the interval.
    write_file(file, "{\"interval_minutes\": 5, // my note\n}");
    Config c = load_config(dir.path());
    ASSERT_EQ(c, Config{});
    c.snapshot_retain = 3;
    ASSERT_TRUE(save_config(dir.path(), c));
    // Saving over text that did not parse keeps that text verbatim beside the new file.
    EXPECT_EQ(read_file(dir / ".vellumark/config.json.invalid"),
              "{\"interval_minutes\": 5, // my note\n}");
    EXPECT_EQ(load_config(dir.path()).snapshot_retain, 3u);
    // Any temporary used for the write must be gone after a successful save.
    for (const auto& e : std::filesystem::directory_iterator(dir / ".vellumark"))
        EXPECT_EQ(e.path().filename().string().find(".tmp"), std::string::npos) << e.path();
}

TEST(Config, SaveFailureIsReportedAndOldFileKept) {
    TempDir dir;
    // .vellumark exists as a regular file, so the data directory cannot be created. The save must
    // fail with a non-empty message and leave that file untouched.
    write_file(dir / "src/.vellumark", "a file where the directory should be");
    auto r = save_config(dir / "src", Config{});
    ASSERT_FALSE(r);
    EXPECT_FALSE(r.error().empty());
    EXPECT_EQ(read_file(dir / "src/.vellumark"), "a file where the directory should be");
}

TEST(Sources, TextAndReadingRules) {
    EXPECT_EQ(sources_text({}), "[]\n");
    EXPECT_EQ(sources_text({{"/a", "local"}}),
              "[\n  {\n    \"path\": \"/a\",\n    \"type\": \"local\"\n  }\n]\n");
    // In the cases below, an empty file, a non-array top level, a missing or non-string type, or a
    // duplicate key each give zero entries. Extra keys and any key order are accepted.
    struct Case {
        const char* text;
        std::size_t entries;  // 0 also for invalid files
    } cases[] = {
        {"", 0},
        {"{}", 0},
        {"[]", 0},
        {R"([{"path": "/a"}])", 0},
        {R"([{"path": "/a", "type": 1}])", 0},
        {R"([{"path": "/a", "type": "local", "type": "x"}])", 0},
        {R"([{"path": "/a", "type": "local", "note": 1}, {"type": "s3", "path": "/b"}])", 2},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.text);
        TempDir home;
        // Each case gets its own home, so the registry file starts fresh.
        ScopedHome scoped(home.path());
        write_file(home / ".vellumark/sources.json", c.text);
        EXPECT_EQ(load_sources().size(), c.entries);
    }
}

TEST(Sources, RegisterDeduplicatesByPathAndType) {
    TempDir home;
    ScopedHome scoped(home.path());
    EXPECT_EQ(sources_path(), home / ".vellumark/sources.json");
    // Only an identical path and type pair is skipped. /w/a/ counts as distinct from /w/a, and
    // entries keep registration order.
    register_source("/w/a", "local");
    register_source("/w/a", "local");
    register_source("/w/a", "s3");
    register_source("/w/a/", "local");
    const std::vector<SourceEntry> want = {
        {"/w/a", "local"}, {"/w/a", "s3"}, {"/w/a/", "local"}};
    EXPECT_EQ(load_sources(), want);
    // Registration rewrites the file in the exact sources_text form.
    EXPECT_EQ(read_file(sources_path()), sources_text(want));
}

TEST(Sources, RegisterOverInvalidRegistryKeepsItsText) {
    TempDir home;
    ScopedHome scoped(home.path());
    write_file(home / ".vellumark/sources.json", "[{\"path\": \"/x\"}]");
    // An unreadable registry is treated as empty for the new entry, and its old text is kept in
    // sources.json.invalid.
    register_source("/w/a", "local");
    EXPECT_EQ(load_sources(), (std::vector<SourceEntry>{{"/w/a", "local"}}));
    EXPECT_EQ(read_file(home / ".vellumark/sources.json.invalid"), "[{\"path\": \"/x\"}]");
}

TEST(Sources, HomeFallsBackToPasswordDatabase) {
    TempDir tmp;
    ScopedHome scoped(tmp.path());
    ::unsetenv("HOME");
    // With HOME unset, home_dir must still find a home, and it must not be the temporary directory
    // given to ScopedHome.
    const auto home = home_dir();
    EXPECT_FALSE(home.empty());
    EXPECT_NE(home, tmp.path());
}

}  // namespace
}  // namespace vellumark::config
