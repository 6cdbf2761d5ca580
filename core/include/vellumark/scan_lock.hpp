// One scan at a time per source folder, across threads and processes.
//
// A `ScanLock` holds an exclusive advisory lock (flock) on `<source>/.vellumark/scan.lock` for
// its lifetime. flock locks belong to the open file description, so two threads of one process
// exclude each other just as two processes do, and the kernel releases the lock when its holder
// dies, even by SIGKILL. Two spellings of one folder reach the same file, hence the same lock.
// Readers (dashboard, changes, verification, report) never take it.
#pragma once

#include <expected>
#include <filesystem>
#include <functional>
#include <string>
#include <utility>

namespace vellumark::scan_lock {

class ScanLock {
public:
    // Creates the data directory when missing, then takes the lock, waiting as long as another
    // scan holds it. `on_wait` runs once, before waiting, when the lock is busy. The error is the
    // operating system's message.
    static std::expected<ScanLock, std::string> acquire(const std::filesystem::path& source,
                                                        const std::function<void()>& on_wait = {});

    ScanLock(ScanLock&& other) noexcept : fd_(std::exchange(other.fd_, -1)) {}
    ScanLock& operator=(ScanLock&& other) noexcept;
    ScanLock(const ScanLock&) = delete;
    ScanLock& operator=(const ScanLock&) = delete;
    ~ScanLock();

private:
    explicit ScanLock(int fd) : fd_(fd) {}
    int fd_ = -1;
};

}  // namespace vellumark::scan_lock
