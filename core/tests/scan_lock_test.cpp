/*
 * Tests that ScanLock::acquire admits one holder per folder: a second caller blocks, running its
 * optional callback when it must wait, until the first lock is destroyed or its process dies. A
 * data path that is a plain file gives an error instead of a lock.
 */
#include "vellumark/scan_lock.hpp"

#include <gtest/gtest.h>
#include <sys/wait.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <thread>

#include "test_util.hpp"

namespace vellumark::scan_lock {
namespace {

using vellumark::testing::TempDir;

TEST(ScanLock, SecondHolderWaitsAcrossThreadsAndSpellings) {
    TempDir dir;
    auto first = ScanLock::acquire(dir.path());
    ASSERT_TRUE(first) << first.error();
    std::atomic<bool> waited = false, got = false;
    std::thread t([&] {
        // Another spelling of the same folder must meet the same lock.
        auto second = ScanLock::acquire(dir.path() / "." / "", [&] { waited = true; });
        got = second.has_value();
    });
    while (!waited) std::this_thread::sleep_for(std::chrono::milliseconds(1));
    EXPECT_FALSE(got);
    { auto release = std::move(*first); }
    t.join();
    EXPECT_TRUE(got);
}

TEST(ScanLock, ReleasedWhenTheHolderIsKilled) {
    TempDir dir;
    int ready[2];
    ASSERT_EQ(::pipe(ready), 0);
    const pid_t child = ::fork();
    if (child == 0) {
        auto lock = ScanLock::acquire(dir.path());
        char c = lock ? 'y' : 'n';
        (void)!::write(ready[1], &c, 1);
        ::pause();
        ::_exit(0);
    }
    char c = 0;
    ASSERT_EQ(::read(ready[0], &c, 1), 1);
    ASSERT_EQ(c, 'y');
    bool waited = false;
    std::thread killer([&] {
        std::this_thread::sleep_for(std::chrono::milliseconds(50));
        ::kill(child, SIGKILL);
    });
    // The child never runs a destructor, so this acquire can succeed only after SIGKILL from the
    // killer thread ends the child's hold.
    auto lock = ScanLock::acquire(dir.path(), [&] { waited = true; });
    killer.join();
    ::waitpid(child, nullptr, 0);
    EXPECT_TRUE(lock.has_value());
    EXPECT_TRUE(waited);
    ::close(ready[0]);
    ::close(ready[1]);
}

TEST(ScanLock, DataDirectoryThatIsAFileIsAnError) {
    TempDir dir;
    vellumark::testing::write_file(dir / ".vellumark", "x");
    EXPECT_FALSE(ScanLock::acquire(dir.path()).has_value());
}

}  // namespace
}  // namespace vellumark::scan_lock
