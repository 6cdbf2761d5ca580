#include "vellumark/files.hpp"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <random>
#include <system_error>

namespace vellumark::files {
namespace {

std::string errno_text(int err) { return std::generic_category().message(err); }

struct Fd {
    int fd = -1;
    ~Fd() {
        if (fd >= 0) ::close(fd);
    }
};

}  // namespace

std::expected<std::string, std::string> read_file(const std::filesystem::path& path) {
    Fd f{::open(path.c_str(), O_RDONLY | O_CLOEXEC)};
    if (f.fd < 0) return std::unexpected(errno_text(errno));
    struct stat st{};
    if (::fstat(f.fd, &st) != 0) return std::unexpected(errno_text(errno));
    if (S_ISDIR(st.st_mode)) return std::unexpected(errno_text(EISDIR));
    std::string out;
    char buf[65536];
    for (;;) {
        const ssize_t n = ::read(f.fd, buf, sizeof buf);
        if (n < 0) {
            if (errno == EINTR) continue;
            return std::unexpected(errno_text(errno));
        }
        if (n == 0) break;
        out.append(buf, static_cast<std::size_t>(n));
    }
    return out;
}

std::expected<void, std::string> replace_file(const std::filesystem::path& path,
                                              std::string_view text) {
    std::random_device rd;
    const auto tmp = std::filesystem::path(path).concat(".tmp-" + std::to_string(::getpid()) +
                                                        "-" + std::to_string(rd()));
    Fd f{::open(tmp.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, 0666)};
    if (f.fd < 0) return std::unexpected(errno_text(errno));
    const auto fail = [&](int err) -> std::expected<void, std::string> {
        ::unlink(tmp.c_str());
        return std::unexpected(errno_text(err));
    };
    std::size_t done = 0;
    while (done < text.size()) {
        const ssize_t n = ::write(f.fd, text.data() + done, text.size() - done);
        if (n < 0) {
            if (errno == EINTR) continue;
            return fail(errno);
        }
        done += static_cast<std::size_t>(n);
    }
    if (::fsync(f.fd) != 0) return fail(errno);
    if (::close(f.fd) != 0) {
        f.fd = -1;
        return fail(errno);
    }
    f.fd = -1;
    if (::rename(tmp.c_str(), path.c_str()) != 0) return fail(errno);
    return {};
}

std::expected<void, std::string> create_dirs(const std::filesystem::path& dir) {
    std::error_code ec;
    std::filesystem::create_directories(dir, ec);
    if (ec) return std::unexpected(ec.message());
    // create_directories reports success when `dir` exists as a non-directory only on some
    // paths; make the outcome explicit.
    if (!std::filesystem::is_directory(dir, ec))
        return std::unexpected(errno_text(ENOTDIR));
    return {};
}

}  // namespace vellumark::files
