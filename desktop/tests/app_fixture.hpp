// Shared fixture of the command tests: HOME in a temporary directory, one AppState with its
// command table called with JSON as the page calls it, and builders for ledger and provenance
// rows with fixed values (so answers and report texts are exact).
#pragma once

#include <gtest/gtest.h>

#include <filesystem>
#include <nlohmann/json.hpp>
#include <optional>
#include <string>

#include "commands.hpp"
#include "dispatch.hpp"
#include "test_util.hpp"
#include "vellumark/config.hpp"
#include "vellumark/db.hpp"
#include "vellumark/hash.hpp"
#include "vellumark/sqlite.hpp"

namespace vellumark::app::testing {

using nlohmann::json;
using vellumark::testing::ScopedHome;
using vellumark::testing::TempDir;

class AppTest : public ::testing::Test {
protected:
    TempDir home_;
    ScopedHome scoped_home_{home_.path()};
    TempDir work_;
    AppState state_;
    CommandTable table_{state_};

    // The reply of a known command.
    Reply call(const std::string& name, const json& args = json::object()) {
        auto reply = table_.call(name, args);
        EXPECT_TRUE(reply.has_value()) << name;
        return reply.value_or(Reply{});
    }
    // The parsed answer of a command that must succeed.
    json ok(const std::string& name, const json& args = json::object()) {
        const Reply reply = call(name, args);
        EXPECT_TRUE(reply.ok) << name << ": " << reply.body;
        return reply.ok ? json::parse(reply.body) : json();
    }
    // The error text of a command that must fail.
    std::string error(const std::string& name, const json& args = json::object()) {
        const Reply reply = call(name, args);
        EXPECT_FALSE(reply.ok) << name << ": " << reply.body;
        return reply.ok ? std::string() : reply.body;
    }

    // A folder made the active source through the registry, without a scan.
    std::string activate(const std::string& name) {
        const auto folder = work_ / name;
        std::filesystem::create_directories(folder);
        config::register_source(folder.string(), "local");
        EXPECT_EQ(call("switch_source", {{"path", folder.string()}}).body, "true");
        return folder.string();
    }
};

inline sqlite::Connection provenance(const std::string& folder) {
    auto connection = db::get_connection(folder);
    EXPECT_TRUE(connection.has_value());
    EXPECT_TRUE(db::init_db(*connection).has_value());
    return std::move(*connection);
}

inline void exec(sqlite::Connection& connection, const std::string& sql) {
    const auto done = connection.exec(sql);
    ASSERT_TRUE(done.has_value()) << sql << ": " << done.error().message;
}

// One ledger row with the chain rules applied to fixed values, so verification accepts it and
// every text derived from it is known in advance. NULL columns are nullopt.
struct FixtureEntry {
    std::string entry_id;
    std::string timestamp;
    std::string event_type;
    std::optional<std::string> source;
    std::optional<std::string> summary;
    std::optional<std::string> workstation;
};

// Appends `e` and returns its chain hash.
inline std::string append_entry(const std::string& folder, const FixtureEntry& e) {
    auto ledger = db::get_ledger_connection(folder);
    EXPECT_TRUE(ledger.has_value());
    std::string prev = hash::orvantis_genesis_hash();
    {
        auto last = ledger->prepare("SELECT chain_hash FROM ledger ORDER BY seq DESC LIMIT 1");
        if (last && last->step() == sqlite::Step::Row) prev = last->column_text(0).value();
    }
    const std::string content = e.summary ? hash::sha256_bytes(*e.summary) : "";
    const std::string result = hash::sha256_bytes(e.event_type + ":" + e.timestamp);
    const std::string chain = hash::sha256_bytes(e.entry_id + "|" + e.timestamp + "|" +
                                                 e.event_type + "|" + content + "|" + result +
                                                 "|" + prev);
    auto insert = ledger->prepare(
        "INSERT INTO ledger (entry_id, timestamp, event_type, source, content_hash, result_hash, "
        "prev_hash, chain_hash, summary, workstation) VALUES (?1, ?2, ?3, ?4, ?5, ?6, ?7, ?8, ?9, "
        "?10)");
    EXPECT_TRUE(insert.has_value());
    const std::optional<std::string> content_column =
        e.summary ? std::optional<std::string>(content) : std::nullopt;
    EXPECT_TRUE(insert->bind_all(e.entry_id, e.timestamp, e.event_type, e.source, content_column,
                                 result, prev, chain, e.summary, e.workstation)
                    .has_value());
    EXPECT_TRUE(insert->run().has_value());
    return chain;
}

}  // namespace vellumark::app::testing
