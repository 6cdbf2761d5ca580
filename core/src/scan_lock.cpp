/*
 * Keeps scans of one source from overlapping, across processes, with an exclusive flock on
 * "scan.lock" in the source's data directory, creating the directory and the file when missing.
 * acquire first tries without blocking, calls on_wait only when another holder has the lock, then
 * blocks until it is granted. The returned ScanLock owns the descriptor, and the lock lasts until
 * that descriptor is closed.
 */
#include "vellumark/scan_lock.hpp"

#include <fcntl.h>
#include <sys/file.h>
#include <unistd.h>

#include <cerrno>
#include <system_error>

#include "vellumark/config.hpp"
#include "vellumark/files.hpp"

namespace vellumark::scan_lock {
namespace {

std::string errno_text(int err) { return std::generic_category().message(err); }

}  // namespace

std::expected<ScanLock, std::string> ScanLock::acquire(const std::filesystem::path& source,
                                                       const std::function<void()>& on_wait) {
    const auto dir = config::data_dir(source);
    if (auto r = files::create_dirs(dir); !r) return std::unexpected(r.error());
    const int fd = ::open((dir / "scan.lock").c_str(), O_RDWR | O_CREAT | O_CLOEXEC, 0666);
    if (fd < 0) return std::unexpected(errno_text(errno));
    // lock owns fd from here on, so every failing return below closes it through the destructor.
    ScanLock lock(fd);
    if (::flock(fd, LOCK_EX | LOCK_NB) == 0) return lock;
    if (errno != EWOULDBLOCK) return std::unexpected(errno_text(errno));
    if (on_wait) on_wait();
    // A blocking wait interrupted by a signal fails with EINTR and is simply retried; any other
    // error is returned as its message.
    while (::flock(fd, LOCK_EX) != 0) {
        if (errno != EINTR) return std::unexpected(errno_text(errno));
    }
    return lock;
}

ScanLock& ScanLock::operator=(ScanLock&& other) noexcept {
    if (this != &other) {
        if (fd_ >= 0) ::close(fd_);
        fd_ = std::exchange(other.fd_, -1);
    }
    return *this;
}

ScanLock::~ScanLock() {
    // Closing the only descriptor of the open file description releases the lock.
    if (fd_ >= 0) ::close(fd_);
}

}  // namespace vellumark::scan_lock
