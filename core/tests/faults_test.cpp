// Scans of trees that misbehave: special files, links that loop, names that are not UTF-8,
// entries the scanning user may not read, very deep directories, a large sparse file. Each test
// checks what the user gets (the scan's result, what is recorded, which deletions are claimed)
// and that the ledger still verifies.
#include <fcntl.h>
#include <grp.h>
#include <sys/resource.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <sys/wait.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <cstdio>
#include <cstring>
#include <filesystem>
#include <functional>
#include <map>
#include <string>

#include "test_util.hpp"
#include "vellumark/harvest.hpp"
#include "vellumark/ledger.hpp"
#include "vellumark/sqlite.hpp"

namespace vellumark {
namespace {

namespace fs = std::filesystem;
using testing::ScopedHome;
using testing::TempDir;
using testing::write_file;

constexpr uid_t kNobody = 65534;

// Path -> change type of its latest snapshot.
std::map<std::string, std::string> latest_changes(const fs::path& source) {
    auto conn = sqlite::Connection::open(source / ".vellumark" / "provenance.db", false);
    EXPECT_TRUE(conn);
    std::map<std::string, std::string> out;
    if (!conn) return out;
    auto stmt = conn->prepare(
        "SELECT m.file_path, s.change_type FROM artifact_snapshots s "
        "JOIN file_metadata m ON m.id = s.file_id "
        "WHERE s.id IN (SELECT max(id) FROM artifact_snapshots GROUP BY file_id)");
    while (stmt->step().value() == sqlite::Step::Row)
        out[stmt->column_text(0).value()] = stmt->column_text(1).value();
    return out;
}

std::int64_t int_at(const fs::path& db, const std::string& sql) {
    auto conn = sqlite::Connection::open(db, false);
    auto stmt = conn->prepare(sql);
    if (!stmt || stmt->step().value_or(sqlite::Step::Done) != sqlite::Step::Row) {
        ADD_FAILURE() << sql;
        return -1;
    }
    return stmt->column_int(0).value_or(-1);
}

void expect_valid_chain(const fs::path& source) {
    const auto v = ledger::verify_chain(source);
    EXPECT_EQ(v.valid, true) << ::testing::PrintToString(v.breaks) << v.error.value_or("");
}

// Runs `body` in a child process (as user nobody when the tests run as root, so permission
// bits bind) and returns its exit status; 128 + signal when it died of one.
int in_child(bool as_nobody, const std::function<int()>& body) {
    std::fflush(nullptr);
    const pid_t pid = ::fork();
    if (pid == 0) {
        if (as_nobody && ::geteuid() == 0 &&
            (::setgroups(0, nullptr) != 0 || ::setgid(kNobody) != 0 || ::setuid(kNobody) != 0))
            ::_exit(90);
        ::_exit(body());
    }
    int status = 0;
    ::waitpid(pid, &status, 0);
    return WIFEXITED(status) ? WEXITSTATUS(status) : 128 + WTERMSIG(status);
}

int scan_status(const fs::path& folder) {
    const auto r = harvest::scan_folder(folder);
    if (!r) std::fprintf(stderr, "scan failed: %s\n", r.error().text().c_str());
    return r ? 0 : 1;
}

void chown_tree(const fs::path& root) {
    ASSERT_EQ(::chown(root.c_str(), kNobody, kNobody), 0);
    for (const auto& e : fs::recursive_directory_iterator(root))
        ASSERT_EQ(::lchown(e.path().c_str(), kNobody, kNobody), 0) << e.path();
}

TEST(Faults, SpecialFilesLoopsAndOddNames) {
    TempDir home;
    ScopedHome scoped(home.path());
    TempDir dir;
    write_file(dir / "keep.py", "x = 1\n");
    write_file(dir / "empty.txt", "");
    write_file(dir / "sub/deep.md", "# d\n");
    write_file(dir / "bad\xff\xfename.txt", "bytes\n");
    ASSERT_EQ(::mkfifo((dir / "pipe.txt").c_str(), 0644), 0);
    fs::create_symlink("loop_b", dir / "loop_a");
    fs::create_symlink("loop_a", dir / "loop_b");
    fs::create_directory_symlink("..", dir / "sub/up");
    fs::create_symlink("keep.py", dir / "link.py");
    fs::create_symlink("missing", dir / "dangling.txt");
    {
        const int s = ::socket(AF_UNIX, SOCK_STREAM, 0);
        ASSERT_GE(s, 0);
        sockaddr_un addr{};
        addr.sun_family = AF_UNIX;
        const std::string where = (dir / "sock.txt").string();
        ASSERT_LT(where.size(), sizeof addr.sun_path);
        std::strcpy(addr.sun_path, where.c_str());
        ASSERT_EQ(::bind(s, reinterpret_cast<sockaddr*>(&addr), sizeof addr), 0);
        ::close(s);
    }
    // Past 2^31 bytes, so a size kept in 32 bits would show; sparse, so it costs no disk.
    constexpr std::uint64_t kBig = (std::uint64_t{1} << 31) + 1;
    {
        const int fd = ::open((dir / "big.dat").c_str(), O_CREAT | O_WRONLY, 0644);
        ASSERT_GE(fd, 0);
        ASSERT_EQ(::ftruncate(fd, static_cast<off_t>(kBig)), 0);
        ::close(fd);
    }

    const auto r = harvest::scan_folder(dir.path());
    ASSERT_TRUE(r) << r.error().text();
    EXPECT_EQ(r->files_total, 5u);
    const std::map<std::string, std::string> want = {{"bad\xEF\xBF\xBD\xEF\xBF\xBDname.txt", "created"},
                                                     {"big.dat", "created"},
                                                     {"empty.txt", "created"},
                                                     {"keep.py", "created"},
                                                     {"sub/deep.md", "created"}};
    EXPECT_EQ(latest_changes(dir.path()), want);
    const auto db = dir / ".vellumark" / "provenance.db";
    EXPECT_EQ(int_at(db, "SELECT s.size_bytes FROM artifact_snapshots s JOIN file_metadata m ON "
                         "m.id = s.file_id WHERE m.file_path = 'big.dat'"),
              static_cast<std::int64_t>(kBig));
    expect_valid_chain(dir.path());

    // A second scan finds nothing new and claims no deletion.
    const auto again = harvest::scan_folder(dir.path());
    ASSERT_TRUE(again) << again.error().text();
    EXPECT_EQ(again->files_new, 0);
    EXPECT_EQ(again->files_deleted, 0);
    EXPECT_EQ(again->files_skipped, 5);
}

// As a user the permission bits bind: an unreadable file is left out but not claimed deleted;
// the files of a directory that cannot be listed count as vanished. The scan itself succeeds.
TEST(Faults, UnreadableEntriesForAnUnprivilegedUser) {
    TempDir dir;
    write_file(dir / "ok.txt", "ok\n");
    write_file(dir / "secret.txt", "s\n");
    write_file(dir / "locked/inner.txt", "i\n");
    if (::geteuid() == 0) chown_tree(dir.path());
    const auto scan = [&] {
        ::setenv("HOME", dir.path().c_str(), 1);
        return scan_status(dir.path());
    };
    ASSERT_EQ(in_child(true, scan), 0);

    write_file(dir / "ok.txt", "changed\n");
    fs::permissions(dir / "secret.txt", fs::perms::none);
    fs::permissions(dir / "locked", fs::perms::none);
    const int status = in_child(true, scan);
    fs::permissions(dir / "locked", fs::perms::owner_all);
    ASSERT_EQ(status, 0);

    const std::map<std::string, std::string> want = {
        {"locked/inner.txt", "deleted"}, {"ok.txt", "modified"}, {"secret.txt", "created"}};
    EXPECT_EQ(latest_changes(dir.path()), want);
    expect_valid_chain(dir.path());
}

// Deeper than the usual 1,024 open files and longer than PATH_MAX (4,096 bytes) as one
// relative path: the file at the bottom is recorded like any other.
TEST(Faults, VeryDeepTree) {
    TempDir home;
    ScopedHome scoped(home.path());
    TempDir dir;
    constexpr int kDepth = 1500;
    std::string rel;
    for (int i = 0; i < kDepth; ++i) rel += "ddd/";
    ASSERT_GT(rel.size(), 4096u);
    {
        // Created level by level: the whole path is too long for one system call.
        int fd = ::open(dir.path().c_str(), O_RDONLY | O_DIRECTORY);
        for (int i = 0; i < kDepth; ++i) {
            ASSERT_EQ(::mkdirat(fd, "ddd", 0755), 0);
            const int next = ::openat(fd, "ddd", O_RDONLY | O_DIRECTORY);
            ::close(fd);
            ASSERT_GE(next, 0);
            fd = next;
        }
        const int f = ::openat(fd, "bottom.txt", O_CREAT | O_WRONLY, 0644);
        ASSERT_GE(f, 0);
        ASSERT_EQ(::write(f, "b\n", 2), 2);
        ::close(f);
        ::close(fd);
    }
    write_file(dir / "top.txt", "t\n");

    // With the common default limit of open files the walk must not lose the bottom either.
    const int status = in_child(false, [&] {
        const rlimit lim{1024, 1024};
        if (::setrlimit(RLIMIT_NOFILE, &lim) != 0) return 91;
        return scan_status(dir.path());
    });
    ASSERT_EQ(status, 0);
    const std::map<std::string, std::string> want = {{rel + "bottom.txt", "created"},
                                                     {"top.txt", "created"}};
    EXPECT_EQ(latest_changes(dir.path()), want);
    expect_valid_chain(dir.path());

    // remove_all cannot take paths this long; take the tree down level by level.
    std::function<void(int)> remove_below = [&](int fd) {
        const int sub = ::openat(fd, "ddd", O_RDONLY | O_DIRECTORY);
        if (sub >= 0) {
            remove_below(sub);
            ::close(sub);
            ::unlinkat(fd, "ddd", AT_REMOVEDIR);
        }
        ::unlinkat(fd, "bottom.txt", 0);
    };
    const int root = ::open(dir.path().c_str(), O_RDONLY | O_DIRECTORY);
    remove_below(root);
    ::close(root);
}

}  // namespace
}  // namespace vellumark
