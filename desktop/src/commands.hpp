// The application state shared by the commands: the active source under one lock.
#pragma once

#include <mutex>
#include <optional>
#include <string>

namespace vellumark::app {

class AppState {
public:
    AppState() = default;
    AppState(const AppState&) = delete;
    AppState& operator=(const AppState&) = delete;

private:
    friend class CommandTable;
    std::mutex mutex_;
    std::optional<std::string> active_source_;
    bool damaged_ = false;
};

}  // namespace vellumark::app
