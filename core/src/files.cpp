/*
 * Reads whole files, and replaces files through a temporary sibling that is renamed over the
 * target. replace_file_with gives its producer a Sink that gathers pieces into blocks of about 1
 * MiB and writes them to a freshly created temporary file. The temporary is renamed into place
 * only when the producer succeeds and every write, the fsync and the close succeed; otherwise it
 * is unlinked. replace_file is the single-piece case of it, and create_dirs builds a directory
 * chain and checks that the result is a directory.
 */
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

// Owns a descriptor and closes it when the scope ends, so every early return closes it. The value
// -1 means nothing is owned; it is set by hand after an explicit close so the destructor does not
// close the descriptor a second time.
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
    // open and fstat both succeed on a directory, so it is refused here with the EISDIR message
    // rather than failing later at read.
    if (S_ISDIR(st.st_mode)) return std::unexpected(errno_text(EISDIR));
    std::string out;
    char buf[65536];
    for (;;) {
        // Reads 64 KiB chunks until read returns 0 at end of file; a read interrupted by a signal
        // is retried.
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
    // The sink's boolean result is ignored here, because a failed write is still recorded in
    // write_error and reported by replace_file_with.
    return replace_file_with(path, [text](const Sink& sink) -> std::expected<void, std::string> {
        sink(text);
        return {};
    });
}

std::expected<void, std::string> replace_file_with(
    const std::filesystem::path& path,
    const std::function<std::expected<void, std::string>(const Sink&)>& produce) {
    std::random_device rd;
    // The temporary sits beside the target, so the final rename stays on one file system. The
    // process id plus a random number keeps concurrent writers apart, and O_EXCL fails rather than
    // reuse a name that already exists.
    const auto tmp = std::filesystem::path(path).concat(".tmp-" + std::to_string(::getpid()) +
                                                        "-" + std::to_string(rd()));
    Fd f{::open(tmp.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, 0666)};
    if (f.fd < 0) return std::unexpected(errno_text(errno));
    const auto discard = [&](std::string message) -> std::expected<void, std::string> {
        ::unlink(tmp.c_str());
        return std::unexpected(std::move(message));
    };

    // Pieces are gathered into blocks of about 1 MiB: few system calls, bounded memory.
    constexpr std::size_t kBlock = 1 << 20;
    std::string block;
    int write_error = 0;
    const auto write_block = [&] {
        std::size_t done = 0;
        // Loops over partial writes and retries on EINTR. Any other error is kept in write_error,
        // which ends the loop and makes every later sink call return false.
        while (write_error == 0 && done < block.size()) {
            const ssize_t n = ::write(f.fd, block.data() + done, block.size() - done);
            if (n < 0) {
                if (errno != EINTR) write_error = errno;
                continue;
            }
            done += static_cast<std::size_t>(n);
        }
        block.clear();
        return write_error == 0;
    };
    const Sink sink = [&](std::string_view piece) {
        if (write_error != 0) return false;
        // Example: with 1,000,000 bytes pending, a 100,000-byte piece would pass 1,048,576, so the
        // pending block is written first and the piece starts a new block. A 2 MiB piece is
        // written straight after that flush.
        if (block.size() + piece.size() <= kBlock) {
            block.append(piece);
            return true;
        }
        if (!write_block()) return false;
        if (piece.size() < kBlock) {
            block.append(piece);
            return true;
        }
        block.assign(piece);  // one large piece: written at once
        return write_block();
    };

    std::expected<void, std::string> produced;
    // A throwing producer still removes the temporary before the exception propagates; Fd closes
    // the descriptor.
    try {
        produced = produce(sink);
    } catch (...) {
        ::unlink(tmp.c_str());
        throw;
    }
    // A failed write is the cause whenever there is one; `produce` may have stopped because of it.
    if (write_error == 0 && produced) write_block();
    if (write_error != 0) return discard(errno_text(write_error));
    if (!produced) return discard(produced.error());
    // fsync runs before rename so the contents are on disk before the new name points at them.
    if (::fsync(f.fd) != 0) return discard(errno_text(errno));
    if (::close(f.fd) != 0) {
        // The descriptor is marked closed even though close failed, since closing the same number
        // again could hit an unrelated descriptor.
        f.fd = -1;
        return discard(errno_text(errno));
    }
    f.fd = -1;
    // rename replaces the target in one step, so readers see either the old file or the complete
    // new one.
    if (::rename(tmp.c_str(), path.c_str()) != 0) return discard(errno_text(errno));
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
