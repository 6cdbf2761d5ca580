/*
 * Runs a caller's job on a new pthread whose stack size the caller picks, then joins it. A
 * trampoline runs the job and catches anything it throws, storing the text in a Job record on the
 * caller's stack. That record is the only state the two threads share. The join orders the
 * caller's read of it after the worker's writes.
 */
#include "stack_thread.hpp"

#include <pthread.h>

#include <exception>

namespace vellumark::shell {
namespace {

struct Job {
    const std::function<void()>* fn;
    bool faulted = false;
    std::string message;
};

void* trampoline(void* arg) {
    auto* job = static_cast<Job*>(arg);
    try {
        (*job->fn)();
    } catch (const std::exception& e) {
        job->faulted = true;
        job->message = e.what();
    } catch (...) {
        job->faulted = true;
        job->message = "unknown fault";
    }
    return nullptr;
}

}  // namespace

std::expected<void, StackThreadFailure> run_on_stack(std::size_t stack_size,
                                                     const std::function<void()>& job) {
    pthread_attr_t attr;
    if (pthread_attr_init(&attr) != 0)
        return std::unexpected(StackThreadFailure{StackThreadError::CannotCreate, "attributes"});
    Job state{&job, false, {}};
    pthread_t thread;
    int rc = pthread_attr_setstacksize(&attr, stack_size);
    // The thread is created only if the stack size was accepted, so rc holds whichever step failed
    // first. The attributes are destroyed on both paths before rc is checked.
    if (rc == 0) rc = pthread_create(&thread, &attr, trampoline, &state);
    pthread_attr_destroy(&attr);
    if (rc != 0)
        return std::unexpected(StackThreadFailure{StackThreadError::CannotCreate, "create"});
    pthread_join(thread, nullptr);
    if (state.faulted)
        return std::unexpected(StackThreadFailure{StackThreadError::Fault, state.message});
    return {};
}

}  // namespace vellumark::shell
