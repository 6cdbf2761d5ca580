#include "vellumark/local_provider.hpp"

#include <dirent.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <thread>
#include <utility>

#include "vellumark/hash.hpp"
#include "vellumark/text.hpp"
#include "vellumark/timefmt.hpp"

namespace vellumark::providers {
namespace {

class UniqueFd {
  public:
    explicit UniqueFd(int fd = -1) : fd_(fd) {}
    ~UniqueFd() {
        if (fd_ >= 0) ::close(fd_);
    }
    UniqueFd(UniqueFd&& o) noexcept : fd_(std::exchange(o.fd_, -1)) {}
    UniqueFd& operator=(UniqueFd&& o) noexcept {
        if (this != &o) {
            reset();
            fd_ = std::exchange(o.fd_, -1);
        }
        return *this;
    }
    int get() const { return fd_; }
    explicit operator bool() const { return fd_ >= 0; }
    void reset() {
        if (fd_ >= 0) ::close(fd_);
        fd_ = -1;
    }

  private:
    int fd_;
};

struct DirCloser {
    void operator()(DIR* d) const { ::closedir(d); }
};

constexpr int kDirFlags = O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC | O_NOCTTY;

// Opens the directory reached from `at` through `names`, one level per system call with
// O_NOFOLLOW, so no link is followed on the way and no path length limit applies. The caller
// owns the returned descriptor; -1 when a step fails.
int open_below(int at, const std::string* names, std::size_t count) {
    int fd = -1;
    for (std::size_t i = 0; i < count; ++i) {
        const int next = ::openat(fd < 0 ? at : fd, names[i].c_str(), kDirFlags);
        if (fd >= 0) ::close(fd);
        if (next < 0) return -1;
        fd = next;
    }
    return fd;
}

// Levels of the walk whose directory descriptor stays open while their subdirectories are
// walked: every level down to this depth, then every such multiple. Below a level that lets go
// of its descriptor, each directory is reopened from the nearest level that kept one, so a walk
// of any depth holds about kHeldLevels + depth / kHeldLevels descriptors (a limit of 1,024 open
// files would otherwise cut off every directory below that depth) and reopens at most
// kHeldLevels levels per directory.
constexpr std::size_t kHeldLevels = 64;

// A file the walk kept: its path relative to the root as the raw bytes the file system holds
// (needed to open it again) and its extension text.
struct Kept {
    std::string raw;
    std::string extension;
};

struct Walk {
    const std::optional<std::set<std::string>>& exclude;
    const std::optional<std::set<std::string>>& include;
    std::vector<Kept> kept;
    std::string prefix;                   // raw relative path of the current directory + "/"
    std::vector<std::string> components;  // their texts; "" for a component not valid UTF-8

    static std::string component_text(const char* name) {
        return text::is_utf8(name) ? std::string(name) : std::string();
    }

    // Lists one directory, then descends. The directory is `below` reached from `anchor` (itself
    // when `below` is empty). The entry stream is closed before descending, and the directory's
    // own descriptor is kept only on the held levels (see kHeldLevels).
    void dir(int anchor, std::vector<std::string>& below, std::size_t depth) {
        UniqueFd own(below.empty() ? -1 : open_below(anchor, below.data(), below.size()));
        if (!below.empty() && !own) return;
        const int dir_fd = below.empty() ? anchor : own.get();
        std::vector<std::string> subdirs;
        {
            const int dup_fd = ::fcntl(dir_fd, F_DUPFD_CLOEXEC, 0);
            if (dup_fd < 0) return;
            std::unique_ptr<DIR, DirCloser> stream(::fdopendir(dup_fd));
            if (!stream) {
                ::close(dup_fd);
                return;
            }
            while (const dirent* e = ::readdir(stream.get())) {
                const char* name = e->d_name;
                if (name[0] == '.' && (name[1] == '\0' || (name[1] == '.' && name[2] == '\0')))
                    continue;
                unsigned char type = e->d_type;
                if (type == DT_UNKNOWN) {
                    struct stat st;
                    if (::fstatat(dir_fd, name, &st, AT_SYMLINK_NOFOLLOW) != 0) continue;
                    type = S_ISDIR(st.st_mode) ? DT_DIR : S_ISREG(st.st_mode) ? DT_REG : DT_LNK;
                }
                if (type == DT_DIR)
                    subdirs.emplace_back(name);
                else if (type == DT_REG)
                    file(name);
            }
        }
        const bool hold = depth < kHeldLevels || depth % kHeldLevels == 0;
        if (!hold) own.reset();
        for (const std::string& name : subdirs) {
            const std::size_t prefix_len = prefix.size();
            prefix += name;
            prefix += '/';
            components.push_back(component_text(name.c_str()));
            if (hold) {
                std::vector<std::string> one{name};
                dir(dir_fd, one, depth + 1);
            } else {
                below.push_back(name);
                dir(anchor, below, depth + 1);
                below.pop_back();
            }
            components.pop_back();
            prefix.resize(prefix_len);
        }
    }

    void file(const char* name) {
        std::string extension = extension_of(text::utf8_lossy(name));
        components.push_back(component_text(name));
        const bool skip = should_skip(components, extension, exclude, include);
        components.pop_back();
        if (!skip) kept.push_back({prefix + name, std::move(extension)});
    }
};

UniqueFd open_root(const std::filesystem::path& root) {
    // The root is followed when it is a link; nothing below it is.
    return UniqueFd(::open(root.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC | O_NOCTTY));
}

std::vector<Kept> walk(int root_fd, const std::optional<std::set<std::string>>& exclude,
                       const std::optional<std::set<std::string>>& include) {
    Walk w{exclude, include, {}, {}, {}};
    std::vector<std::string> below;
    w.dir(root_fd, below, 0);
    return std::move(w.kept);
}

// One pass over the file: metadata from the opened descriptor, then one streaming read that
// feeds both the hasher and the line counter. nullopt when any step fails. `path` is the entry's
// path text (the lossy UTF-8 of `k.raw`), made once by the listing.
std::optional<FileEntry> describe(int root_fd, const Kept& k, const std::string& path) {
    // O_NONBLOCK: should the entry have been replaced by a FIFO since the walk, opening it must
    // not wait for a writer; it is then rejected by the type check below. O_NOFOLLOW: a link
    // put in its place is never followed.
    constexpr int kFlags = O_RDONLY | O_CLOEXEC | O_NOFOLLOW | O_NONBLOCK | O_NOCTTY;
    UniqueFd fd(::openat(root_fd, k.raw.c_str(), kFlags));
    if (!fd && errno == ENAMETOOLONG) {
        // Deeper than one system call can name: reach the file's directory level by level.
        std::vector<std::string> names;
        std::size_t at = 0;
        for (std::size_t slash; (slash = k.raw.find('/', at)) != std::string::npos; at = slash + 1)
            names.push_back(k.raw.substr(at, slash - at));
        const UniqueFd parent(open_below(root_fd, names.data(), names.size()));
        if (parent) fd = UniqueFd(::openat(parent.get(), k.raw.c_str() + at, kFlags));
    }
    if (!fd) return std::nullopt;
    struct stat st;
    if (::fstat(fd.get(), &st) != 0 || !S_ISREG(st.st_mode)) return std::nullopt;
    constexpr off_t kLargeFile = 1 << 20;
    if (st.st_size >= kLargeFile) ::posix_fadvise(fd.get(), 0, 0, POSIX_FADV_SEQUENTIAL);

    hash::Sha256 hasher;
    std::optional<LineCounter> counter;
    if (is_counted_extension(k.extension)) counter.emplace();
    // 256 KiB per thread: bounded memory for any file size, and large enough that the system
    // call cost vanishes next to hashing.
    thread_local std::vector<unsigned char> buf(256 * 1024);
    for (;;) {
        const ssize_t n = ::read(fd.get(), buf.data(), buf.size());
        if (n < 0) {
            if (errno == EINTR) continue;
            return std::nullopt;
        }
        if (n == 0) break;
        hasher.update(buf.data(), static_cast<std::size_t>(n));
        if (counter) counter->feed(buf.data(), static_cast<std::size_t>(n));
    }

    FileEntry e;
    e.path = path;
    e.size = static_cast<std::uint64_t>(st.st_size);
    e.modified = timefmt::format_rfc3339_offset(st.st_mtim.tv_sec, st.st_mtim.tv_nsec);
    e.accessed = timefmt::format_rfc3339_offset(st.st_atim.tv_sec, st.st_atim.tv_nsec);
    e.extension = k.extension;
    e.content_hash = hasher.hex_digest();
    if (counter) e.line_count = counter->finish();
    return e;
}

}  // namespace

bool component_less(std::string_view a, std::string_view b) {
    // Ranking "/" below every other byte makes plain lexicographic order component-wise:
    // components never contain "/" (nor NUL), and the end of a component must sort first.
    const std::size_t n = std::min(a.size(), b.size());
    for (std::size_t i = 0; i < n; ++i) {
        const auto x = static_cast<unsigned char>(a[i]);
        const auto y = static_cast<unsigned char>(b[i]);
        if (x == y) continue;
        if (x == '/') return true;
        if (y == '/') return false;
        return x < y;
    }
    return a.size() < b.size();
}

LocalProvider::LocalProvider(std::filesystem::path root,
                             std::optional<std::vector<std::string>> exclude,
                             std::optional<std::vector<std::string>> include)
    : root_(std::move(root)) {
    if (exclude) exclude_.emplace(exclude->begin(), exclude->end());
    if (include) include_.emplace(include->begin(), include->end());
}

LocalProvider LocalProvider::for_source(const std::filesystem::path& folder,
                                        const config::Config& config) {
    auto present = [](const std::vector<std::string>& v) {
        return v.empty() ? std::nullopt : std::optional<std::vector<std::string>>(v);
    };
    return LocalProvider(folder, present(config.exclude), present(config.include));
}

namespace {

// Describes the sorted walk on worker threads while the consumer takes the files in order.
// Workers claim the next index from a shared counter and write only their own slot, then mark it
// ready; the consumer waits on the flag of the one slot it needs, so the sorted order survives
// whatever order the files finish in.
class LocalListing final : public Listing {
  public:
    LocalListing(UniqueFd root_fd, std::vector<Kept> kept)
        : root_fd_(std::move(root_fd)), kept_(std::move(kept)), slots_(kept_.size()),
          ready_(kept_.size()) {
        found_.reserve(kept_.size());
        for (const Kept& k : kept_) found_.push_back(text::utf8_lossy(k.raw));
        // One core is the consumer's: it records the files and describes when it would wait.
        const unsigned cores = std::max(2u, std::thread::hardware_concurrency());
        const std::size_t workers = std::min<std::size_t>(cores - 1, kept_.size());
        threads_.reserve(workers);
        for (std::size_t t = 0; t < workers; ++t) {
            try {
                threads_.emplace_back([this] {
                    while (describe_one()) {
                    }
                });
            } catch (...) {
                break;  // fewer threads; with none, `next` describes every file itself
            }
        }
    }

    ~LocalListing() override {
        next_.store(kept_.size(), std::memory_order_relaxed);  // nothing more is claimed
        for (std::thread& t : threads_) t.join();
    }

    LocalListing(const LocalListing&) = delete;
    LocalListing& operator=(const LocalListing&) = delete;

    const std::vector<std::string>& found() const override { return found_; }

    std::optional<FileEntry> next() override {
        for (; at_ < kept_.size(); ++at_) {
            // Rather than idle, the consumer describes files further on while its next one is
            // still being read.
            std::atomic<bool>& ready = ready_[at_];
            while (!ready.load(std::memory_order_acquire))
                if (!describe_one()) ready.wait(false);
            if (slots_[at_]) {
                std::optional<FileEntry> out = std::move(slots_[at_]);
                slots_[at_].reset();
                ++at_;
                return out;
            }
        }
        return std::nullopt;
    }

  private:
    // Describes the next unclaimed file; false when none is left.
    bool describe_one() {
        const std::size_t i = next_.fetch_add(1, std::memory_order_relaxed);
        if (i >= kept_.size()) return false;
        try {
            slots_[i] = describe(root_fd_.get(), kept_[i], found_[i]);
        } catch (...) {
            slots_[i].reset();  // memory exhaustion for one file drops that file
        }
        ready_[i].store(true, std::memory_order_release);
        ready_[i].notify_one();
        return true;
    }

    UniqueFd root_fd_;
    std::vector<Kept> kept_;
    std::vector<std::string> found_;
    std::vector<std::optional<FileEntry>> slots_;
    std::vector<std::atomic<bool>> ready_;
    std::atomic<std::size_t> next_{0};
    std::size_t at_ = 0;  // the consumer's position
    std::vector<std::thread> threads_;
};

}  // namespace

std::unique_ptr<Listing> LocalProvider::start_listing() const {
    UniqueFd root_fd = open_root(root_);
    std::vector<Kept> kept;
    if (root_fd) kept = walk(root_fd.get(), exclude_, include_);
    std::sort(kept.begin(), kept.end(),
              [](const Kept& a, const Kept& b) { return component_less(a.raw, b.raw); });
    return std::make_unique<LocalListing>(std::move(root_fd), std::move(kept));
}

std::vector<FileEntry> LocalProvider::list_files() const {
    const std::unique_ptr<Listing> listing = start_listing();
    std::vector<FileEntry> out;
    out.reserve(listing->found().size());
    while (std::optional<FileEntry> e = listing->next()) out.push_back(std::move(*e));
    return out;
}

std::vector<std::string> LocalProvider::detect_deletions(const std::set<std::string>& known) const {
    std::set<std::string> present;
    if (const UniqueFd root_fd = open_root(root_)) {
        for (Kept& k : walk(root_fd.get(), exclude_, include_))
            present.insert(text::utf8_lossy(k.raw));
    }
    // `known` iterates in byte order already (std::string compares as unsigned bytes).
    std::vector<std::string> gone;
    for (const std::string& path : known)
        if (!present.contains(path)) gone.push_back(path);
    return gone;
}

}  // namespace vellumark::providers
