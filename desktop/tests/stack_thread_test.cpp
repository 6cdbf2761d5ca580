/*
 * Checks run_on_stack: the job runs on a thread whose stack is at least the requested size, an
 * exception thrown by the job comes back as a Fault error carrying its message, and an impossible
 * stack size yields CannotCreate without running the job.
 */
#include "shell/stack_thread.hpp"

#include <gtest/gtest.h>
#include <pthread.h>

#include <limits>
#include <stdexcept>

namespace vellumark::shell {
namespace {

TEST(StackThread, RunsTheJobOnAStackOfTheRequestedSize) {
    std::size_t stack = 0;
    auto done = run_on_stack(kContextStackSize, [&] {
        pthread_attr_t attr;
        ASSERT_EQ(pthread_getattr_np(pthread_self(), &attr), 0);
        pthread_attr_getstacksize(&attr, &stack);
        pthread_attr_destroy(&attr);
    });
    ASSERT_TRUE(done.has_value());
    EXPECT_GE(stack, kContextStackSize);
    // The upper bound lets the platform round the size up but catches a stack far larger than
    // asked.
    EXPECT_LT(stack, 2 * kContextStackSize);
}

TEST(StackThread, ReportsAFaultAndAThreadThatCannotBeMade) {
    auto fault = run_on_stack(kContextStackSize, [] { throw std::runtime_error("bad page"); });
    ASSERT_FALSE(fault.has_value());
    EXPECT_EQ(fault.error().kind, StackThreadError::Fault);
    EXPECT_EQ(fault.error().message, "bad page");

    bool ran = false;
    // Half of the largest size_t is meant to be a size no thread can be created with.
    auto refused = run_on_stack(std::numeric_limits<std::size_t>::max() / 2, [&] { ran = true; });
    ASSERT_FALSE(refused.has_value());
    EXPECT_EQ(refused.error().kind, StackThreadError::CannotCreate);
    EXPECT_FALSE(ran);
}

}  // namespace
}  // namespace vellumark::shell
