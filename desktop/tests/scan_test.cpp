// The commands that scan: setting up a source and scanning the active one, through the table.
#include <gtest/gtest.h>

#include <thread>

#include "app_fixture.hpp"

namespace vellumark::app::testing {
namespace {

using ScanTest = AppTest;

// duration_ms varies from run to run, so the test only checks that it is present and then drops it
// before the exact comparison.
json without_duration(json answer) {
    EXPECT_TRUE(answer.contains("duration_ms"));
    answer.erase("duration_ms");
    return answer;
}

TEST_F(ScanTest, SetupScansRegistersAndActivates) {
    const auto empty = work_ / "empty";
    std::filesystem::create_directories(empty);
    const auto reply = call("setup_source", {{"path", empty.string()}});
    ASSERT_TRUE(reply.ok) << reply.body;
    const auto keys = nlohmann::ordered_json::parse(reply.body);
    std::vector<std::string> order;
    for (const auto& [key, value] : keys.items()) order.push_back(key);
    // ordered_json keeps the order of the reply's keys, which plain json would sort.
    EXPECT_EQ(order, (std::vector<std::string>{"ok", "files_total", "files_new", "duration_ms"}));
    EXPECT_EQ(without_duration(json::parse(reply.body)),
              (json{{"ok", true}, {"files_total", 0}, {"files_new", 0}}));
    EXPECT_TRUE(std::filesystem::is_directory(empty / ".vellumark"));
    // Setting up the first source leaves the default settings in place.
    EXPECT_EQ(call("get_settings").body, R"({"interval_minutes":60,"snapshot_retain":10})");

    // Twice on a folder with a file: the second scan finds nothing new; one registry entry.
    const auto folder = work_ / "src";
    vellumark::testing::write_file(folder / "a.txt", "hello\n");
    // The second setup of the same folder rescans it and finds nothing new. get_sources then lists
    // each folder once, in the order they were set up.
    for (const int expected_new : {1, 0}) {
        const auto answer = ok("setup_source", {{"path", folder.string()}});
        EXPECT_EQ(answer["files_total"], 1);
        EXPECT_EQ(answer["files_new"], expected_new);
    }
    EXPECT_EQ(call("get_sources").body, R"([{"path":")" + empty.string() +
                                            R"(","source_type":"local"},{"path":")" +
                                            folder.string() + R"(","source_type":"local"}])");
    // The last setup made its folder active.
    EXPECT_EQ(ok("get_dashboard_data")["file_count"], 1);
}

TEST_F(ScanTest, RunHarvestAnswersTheSevenCounters) {
    const auto folder = work_ / "src";
    vellumark::testing::write_file(folder / "a.txt", "one\n");
    vellumark::testing::write_file(folder / "b.txt", "two\n");
    ASSERT_TRUE(call("setup_source", {{"path", folder.string()}}).ok);
    vellumark::testing::write_file(folder / "a.txt", "changed\n");
    std::filesystem::remove(folder / "b.txt");

    const auto reply = call("run_harvest");
    ASSERT_TRUE(reply.ok) << reply.body;
    const auto answer = nlohmann::ordered_json::parse(reply.body);
    std::vector<std::string> order;
    for (const auto& [key, value] : answer.items()) order.push_back(key);
    EXPECT_EQ(order, (std::vector<std::string>{"harvest_id", "files_total", "files_new",
                                               "files_updated", "files_deleted", "files_skipped",
                                               "duration_ms"}));
    // The setup scan was harvest 1. Since then b.txt was removed and a.txt changed, which leaves
    // one file, one update and one deletion.
    EXPECT_EQ(answer["harvest_id"], 2);
    EXPECT_EQ(answer["files_total"], 1);
    EXPECT_EQ(answer["files_updated"], 1);
    EXPECT_EQ(answer["files_deleted"], 1);
    EXPECT_EQ(ok("verify_chain")["valid"], true);
}

// Once the folder and its data are gone, the scan counts no deletions. It finds no earlier files
// and creates the data folder again.
TEST_F(ScanTest, ScanningARemovedFolderStartsAfresh) {
    const auto folder = work_ / "gone";
    vellumark::testing::write_file(folder / "a.txt", "x\n");
    ASSERT_TRUE(call("setup_source", {{"path", folder.string()}}).ok);
    std::filesystem::remove_all(folder);
    const auto answer = ok("run_harvest");
    EXPECT_EQ(answer["files_total"], 0);
    EXPECT_EQ(answer["files_deleted"], 0);
    EXPECT_TRUE(std::filesystem::is_directory(folder / ".vellumark"));
}

TEST_F(ScanTest, SetupAndScanOfOneFolderNeverInterleave) {
    // setup_source scans without the AppState lock; the scans must still not overlap, or the
    // ledger would fork and the harvest rows would interleave.
    const auto folder = work_ / "src";
    for (int i = 0; i < 20; ++i)
        vellumark::testing::write_file(folder / ("f" + std::to_string(i) + ".txt"), "v0\n");
    ASSERT_TRUE(call("setup_source", {{"path", folder.string()}}).ok);

    // Three setups run on this thread while the main thread runs three harvests on the same
    // folder. Both sides change files first, so each scan has work to do.
    std::thread setups([&] {
        for (int round = 0; round < 3; ++round) {
            vellumark::testing::write_file(folder / ("s" + std::to_string(round) + ".txt"), "s\n");
            EXPECT_TRUE(table_.call("setup_source", {{"path", folder.string()}})->ok);
        }
    });
    for (int round = 0; round < 3; ++round) {
        vellumark::testing::write_file(folder / ("f" + std::to_string(round) + ".txt"), "v1\n");
        EXPECT_TRUE(call("run_harvest").ok);
    }
    setups.join();

    const auto verification = ok("verify_chain");
    EXPECT_EQ(verification["valid"], true) << verification.dump();
    // The initial setup, three more setups and three harvests make seven harvest rows in all.
    EXPECT_EQ(ok("get_harvest_history").size(), 7u);
}

}  // namespace
}  // namespace vellumark::app::testing
