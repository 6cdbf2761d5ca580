// Runs one job on a dedicated thread with a stack of a chosen size and waits for it. Start-up
// builds the shell context this way so the build never depends on the size of the main
// thread's stack (which the platform, not the program, decides).
//
// Thread-safety: each call makes and joins its own thread; the job must not outlive the call.
#pragma once

#include <cstddef>
#include <expected>
#include <functional>
#include <string>

namespace vellumark::shell {

inline constexpr std::size_t kContextStackSize = 8u * 1024u * 1024u;

enum class StackThreadError {
    CannotCreate,  // the thread could not be made (resources, or a stack size the system refuses)
    Fault,         // the job ended by an exception
};

struct StackThreadFailure {
    StackThreadError kind;
    std::string message;  // for Fault: what the exception said
};

// Runs `job` on a new thread whose stack is `stack_size` bytes, joins it, and reports how it
// ended. An exception thrown by the job is caught on its thread and reported as a Fault.
std::expected<void, StackThreadFailure> run_on_stack(std::size_t stack_size,
                                                     const std::function<void()>& job);

}  // namespace vellumark::shell
