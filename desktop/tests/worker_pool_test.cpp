#include "shell/worker_pool.hpp"

#include <gtest/gtest.h>

#include <atomic>
#include <future>
#include <memory>

namespace vellumark::shell {
namespace {

TEST(WorkerPool, RunsJobsSideBySide) {
    WorkerPool pool(2);
    // The first job can only finish once the second has run: a pool that ran one job at a time
    // would hang here (and the future's wait times out instead).
    std::promise<void> second_ran;
    std::promise<bool> first_done;
    pool.post([&, f = second_ran.get_future().share()] {
        first_done.set_value(f.wait_for(std::chrono::seconds(10)) == std::future_status::ready);
    });
    pool.post([&] { second_ran.set_value(); });
    auto done = first_done.get_future();
    ASSERT_EQ(done.wait_for(std::chrono::seconds(20)), std::future_status::ready);
    EXPECT_TRUE(done.get());
}

TEST(WorkerPool, DestructionFinishesTheRunningJobAndDropsQueuedOnes) {
    std::atomic<bool> finished{false};
    std::atomic<int> queued_ran{0};
    auto dropped = std::make_shared<int>(0);
    std::weak_ptr<int> dropped_watch = dropped;
    {
        WorkerPool pool(1);
        std::promise<void> started;
        pool.post([&] {
            started.set_value();
            std::this_thread::sleep_for(std::chrono::milliseconds(200));
            finished = true;
        });
        started.get_future().wait();
        pool.post([&, keep = std::move(dropped)] { ++queued_ran; });
    }
    EXPECT_TRUE(finished);                 // joined, not abandoned
    EXPECT_EQ(queued_ran, 0);              // the queued job never ran...
    EXPECT_TRUE(dropped_watch.expired());  // ...and was released
}

}  // namespace
}  // namespace vellumark::shell
