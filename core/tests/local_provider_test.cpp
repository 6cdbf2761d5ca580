/*
 * Tests `LocalProvider`, which walks a source folder and describes each regular file kept by the
 * skip rules: its path, size, extension, times, content hash and line count. A fixture builds a
 * tree mixing hidden folders, skipped names and extensions, non-UTF-8 names, symlinks and a FIFO.
 * Tests then check the listing order given by `component_less`, deletion detection against known
 * paths, patterns taken from settings, unreadable entries, a missing root, and the streaming
 * `Listing` over many files, including one large file.
 */
#include "vellumark/local_provider.hpp"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <tuple>

#include "test_util.hpp"
#include "vellumark/hash.hpp"

namespace vellumark::providers {
namespace {

namespace fs = std::filesystem;
using vellumark::testing::TempDir;
using vellumark::testing::write_file;

// Paths in listing order, for comparing against expected vectors.
std::vector<std::string> paths_of(const std::vector<FileEntry>& entries) {
    std::vector<std::string> out;
    for (const FileEntry& e : entries) out.push_back(e.path);
    return out;
}

// Returns null when the path is absent, so tests can assert that an entry is missing.
const FileEntry* find(const std::vector<FileEntry>& entries, std::string_view path) {
    for (const FileEntry& e : entries)
        if (e.path == path) return &e;
    return nullptr;
}

void set_times(const fs::path& p, timespec atime, timespec mtime) {
    const timespec times[2] = {atime, mtime};
    // `AT_SYMLINK_NOFOLLOW` sets the times on the path itself, with nanosecond precision.
    ASSERT_EQ(::utimensat(AT_FDCWD, p.c_str(), times, AT_SYMLINK_NOFOLLOW), 0);
}

TEST(ComponentOrder, PrefixComponentFirst) {
    // Compares component by component: "a" sorts before "a.txt", so "a/b.txt" comes first even
    // though '/' is a higher byte than '.'.
    EXPECT_TRUE(component_less("a/b.txt", "a.txt"));
    EXPECT_FALSE(component_less("a.txt", "a/b.txt"));
    EXPECT_TRUE(component_less("a", "a/b"));
    // Plain byte order would put "a-b/c" first; component order puts the shorter component "a"
    // first.
    EXPECT_TRUE(component_less("a/z", "a-b/c"));   // "-" (0x2D) > end of component
    EXPECT_TRUE(component_less("B", "a"));         // bytes, not case-folded
    // 0xC3 compared as unsigned is above 'z'.
    EXPECT_TRUE(component_less("z", "\xC3\xA9"));  // unsigned bytes
    EXPECT_FALSE(component_less("a/b", "a/b"));
}

// A fixture tree holding every kind of entry the walk must handle.
class LocalTree : public ::testing::Test {
  protected:
    void SetUp() override {
        const fs::path r = dir.path();
        // Only "x = 1" is a non-blank line here; the other lines are empty or spaces only.
        write_file(r / "src/main.py", "x = 1\n\n   \n");
        write_file(r / "Main.PY", "print(1)\r\n\r\nprint(2)\r\n");
        write_file(r / "a.txt", "a\n\n");
        write_file(r / "a/b.txt", "b");
        write_file(r / ".github/workflows/build.yml", "on: push\n");
        write_file(r / ".github/build/x.yml", "skipped\n");
        write_file(r / ".env.example", "KEY=\n");
        write_file(r / ".env", "KEY=secret\n");
        write_file(r / ".git/config", "[core]\n");
        write_file(r / ".vellumark/config.json", "{}\n");
        write_file(r / "node_modules/x/y.js", "y\n");
        write_file(r / "IMAGE.PNG", "png");
        write_file(r / "notes.", "n");
        // A file named "build" is skipped just as a folder of that name is.
        write_file(r / "build", "not a folder");
        // Names that are not UTF-8 are listed with U+FFFD in place of the bad byte.
        write_file(r / "bad\xFF.txt", "bad name");
        write_file(r / "\xFF"
                       "dir/inner.md",
                   "inner");
        write_file(r / "empty.js", "");
        // Links to a file, to a folder and to a missing target: none of them is listed.
        fs::create_symlink(r / "a.txt", r / "link.txt");
        fs::create_symlink(r / "src", r / "linkdir");
        fs::create_symlink(r / "missing", r / "dangling.py");
        // Opening a FIFO for reading would block, so the walk must skip it as a file that is not
        // regular.
        ASSERT_EQ(::mkfifo((r / "pipe.py").c_str(), 0644), 0);
    }
    TempDir dir;
};

TEST_F(LocalTree, ListsRegularFilesInComponentOrder) {
    const LocalProvider provider(dir.path(), std::nullopt, std::nullopt);
    const std::vector<FileEntry> entries = provider.list_files();  // must not block on the FIFO
    // Ten files survive the rules. Uppercase "Main.PY" sorts before lowercase names, and
    // ".env.example" sorts before ".github" on 'e' versus 'g'.
    const std::vector<std::string> want = {
        ".env.example",
        ".github/workflows/build.yml",
        "Main.PY",
        "a/b.txt",
        "a.txt",
        "bad\xEF\xBF\xBD.txt",
        "empty.js",
        "notes.",
        "src/main.py",
        "\xEF\xBF\xBD"
        "dir/inner.md",
    };
    EXPECT_EQ(paths_of(entries), want);

    const FileEntry* main = find(entries, "src/main.py");
    ASSERT_TRUE(main);
    // The content is 11 bytes: "x = 1\n" (6), "\n" (1), and three spaces plus "\n" (4).
    EXPECT_EQ(main->size, 11u);
    EXPECT_EQ(main->extension, ".py");
    EXPECT_EQ(main->content_hash, hash::sha256_bytes("x = 1\n\n   \n"));
    EXPECT_EQ(main->line_count, 1u);

    const FileEntry* upper = find(entries, "Main.PY");
    ASSERT_TRUE(upper);
    EXPECT_EQ(upper->extension, ".py");
    // Two non-blank lines; the CR before each LF does not count as content.
    EXPECT_EQ(upper->line_count, 2u);
    // A counted extension with empty content gives 0, while an uncounted one such as ".txt" gives
    // no count at all.
    EXPECT_EQ(find(entries, "empty.js")->line_count, 0u);
    EXPECT_EQ(find(entries, "a.txt")->line_count, std::nullopt);
    // The extension runs from the last dot of the file name.
    EXPECT_EQ(find(entries, ".env.example")->extension, ".example");
    EXPECT_EQ(find(entries, "notes.")->extension, ".");
    EXPECT_EQ(find(entries, "a/b.txt")->content_hash, hash::sha256_bytes("b"));
}

TEST_F(LocalTree, TimesComeFromTheFileWithNanoseconds) {
    set_times(dir / "a.txt", {1714555812, 123456789}, {1714555812, 500000000});
    set_times(dir / "a/b.txt", {1714555812, 0}, {1714555812, 250000});
    const std::vector<FileEntry> entries =
        LocalProvider(dir.path(), std::nullopt, std::nullopt).list_files();
    const FileEntry* a = find(entries, "a.txt");
    ASSERT_TRUE(a);
    // Fractions are written in groups of 3, 6 or 9 digits, using the fewest that hold the value:
    // 500000000 ns becomes ".500", 250000 ns ".000250", and 123456789 ns all nine digits. A zero
    // fraction is omitted.
    EXPECT_EQ(a->modified, "2024-05-01T09:30:12.500+00:00");
    EXPECT_EQ(a->accessed, "2024-05-01T09:30:12.123456789+00:00");
    const FileEntry* b = find(entries, "a/b.txt");
    ASSERT_TRUE(b);
    EXPECT_EQ(b->modified, "2024-05-01T09:30:12.000250+00:00");
    EXPECT_EQ(b->accessed, "2024-05-01T09:30:12+00:00");
}

TEST_F(LocalTree, DeletionsFollowTheSameRulesInByteOrder) {
    const LocalProvider provider(dir.path(), std::nullopt, std::nullopt);
    const std::set<std::string> known = {"a.txt",    "a/b.txt",     "gone.txt",
                                         "link.txt", ".env",        "pipe.py",
                                         "zzz/x.py", "src/main.py", "bad\xEF\xBF\xBD.txt"};
    // Known paths that the listing does not return, in plain byte order: ".env" is skipped, the
    // symlink and FIFO are not regular files, and "gone.txt" and "zzz/x.py" do not exist. The
    // U+FFFD name matches the listed one, so it is not reported.
    const std::vector<std::string> want = {".env", "gone.txt", "link.txt", "pipe.py", "zzz/x.py"};
    EXPECT_EQ(provider.detect_deletions(known), want);
}

TEST_F(LocalTree, PatternsAndEmptyListsFromSettings) {
    config::Config cfg;
    // Default settings give the ten fixture files and no include set.
    EXPECT_EQ(LocalProvider::for_source(dir.path(), cfg).list_files().size(), 10u);
    EXPECT_FALSE(LocalProvider::for_source(dir.path(), cfg).include().has_value());

    cfg.include = {"src", "src"};
    cfg.exclude = {"*.txt"};
    const LocalProvider provider = LocalProvider::for_source(dir.path(), cfg);
    // The duplicate "src" collapses into a single pattern.
    EXPECT_EQ(provider.include(), (std::set<std::string>{"src"}));
    EXPECT_EQ(paths_of(provider.list_files()), std::vector<std::string>{"src/main.py"});
    // "a.txt" still exists but is now excluded, so it counts as deleted.
    EXPECT_EQ(provider.detect_deletions({"a.txt", "src/main.py"}),
              std::vector<std::string>{"a.txt"});

    // An explicitly present empty include list keeps nothing.
    EXPECT_TRUE(
        LocalProvider(dir.path(), std::nullopt, std::vector<std::string>{}).list_files().empty());
}

TEST_F(LocalTree, RootLinkIsFollowed) {
    TempDir other;
    // The root is reached through a symlink; the links inside the tree are still not followed.
    fs::create_symlink(dir.path(), other / "root");
    const LocalProvider via_link(other / "root", std::nullopt, std::nullopt);
    EXPECT_EQ(paths_of(via_link.list_files()),
              paths_of(LocalProvider(dir.path(), std::nullopt, std::nullopt).list_files()));
}

TEST_F(LocalTree, UnreadableEntriesAreDropped) {
    // Permission checks do not apply to root, so the test would not see unreadable entries.
    if (::geteuid() == 0) GTEST_SKIP() << "permissions do not apply to root";
    write_file(dir / "locked/secret.py", "s\n");
    write_file(dir / "noread.py", "n\n");
    fs::permissions(dir / "locked", fs::perms::none);
    fs::permissions(dir / "noread.py", fs::perms::none);
    const LocalProvider provider(dir.path(), std::nullopt, std::nullopt);
    const std::vector<FileEntry> entries = provider.list_files();
    // Restored at once so the folder can be entered again, including for its removal.
    fs::permissions(dir / "locked", fs::perms::owner_all);
    // The same ten files as before; both new files are dropped.
    EXPECT_EQ(entries.size(), 10u);
    EXPECT_FALSE(find(entries, "noread.py"));
    EXPECT_FALSE(find(entries, "locked/secret.py"));
    // A file whose content cannot be read still exists; one in an unreadable folder does not
    // as far as the walk can tell.
    fs::permissions(dir / "locked", fs::perms::none);
    // "noread.py" is still visible as a file, so it is not deleted; the file inside the closed
    // folder cannot be seen.
    EXPECT_EQ(provider.detect_deletions({"noread.py", "locked/secret.py"}),
              std::vector<std::string>{"locked/secret.py"});
    fs::permissions(dir / "locked", fs::perms::owner_all);
}

TEST(LocalProvider, MissingRootListsNothingAndEverythingIsDeleted) {
    TempDir dir;
    const LocalProvider provider(dir / "missing", std::nullopt, std::nullopt);
    EXPECT_TRUE(provider.list_files().empty());
    // Byte order, not component order: "a.txt" comes before "a/b.txt" because '.' (0x2E) is below
    // '/' (0x2F).
    EXPECT_EQ(provider.detect_deletions({"a/b.txt", "a.txt"}),
              (std::vector<std::string>{"a.txt", "a/b.txt"}));
    EXPECT_TRUE(LocalProvider("", std::nullopt, std::nullopt).list_files().empty());
}

// Many files described in parallel keep the sorted order; a large file is read in several
// blocks with a multi-byte white-space character cut by a block boundary.
TEST(LocalProvider, ParallelDescriptionAndLargeFiles) {
    TempDir dir;
    std::vector<std::string> want;
    for (int i = 0; i < 300; ++i) {
        // 300 files spread over seven folders, d0 to d6.
        const std::string rel = "d" + std::to_string(i % 7) + "/f" + std::to_string(i) + ".js";
        write_file(dir / rel, "line " + std::to_string(i) + "\n\n" + std::string(i % 5, 'x'));
        want.push_back(rel);
    }
    std::string big;
    while (big.size() < 256 * 1024) big += "code();\n  \n";
    // 256 KiB minus 3 bytes, then "\n" takes one byte and U+3000 the next three, so its bytes sit
    // at offsets 262142–262144 and cross the 256 KiB mark.
    big.resize(256 * 1024 - 3);
    big += "\n\xE3\x80\x80\n\xE3\x80\x80x\n";  // U+3000 straddles the first block boundary
    // 600 KiB of spaces adds several more blocks that hold only white space.
    big += std::string(600 * 1024, ' ');
    write_file(dir / "big.py", big);
    want.push_back("big.py");
    // The expected order is the listing order, `component_less`.
    std::sort(want.begin(), want.end(),
              [](const std::string& a, const std::string& b) { return component_less(a, b); });

    const LocalProvider provider(dir.path(), std::nullopt, std::nullopt);
    const std::vector<FileEntry> entries = provider.list_files();
    ASSERT_EQ(paths_of(entries), want);

    // Taken one by one, the listing hands out the same entries; dropped half-way, it stops.
    for (const std::size_t take : {entries.size(), std::size_t{1}}) {
        const std::unique_ptr<Listing> listing = provider.start_listing();
        // `found` returns every kept path up front, before any file is described.
        EXPECT_EQ(listing->found(), want);
        for (std::size_t i = 0; i < take; ++i) {
            const std::optional<FileEntry> e = listing->next();
            ASSERT_TRUE(e);
            // Not the access time: the first listing's reads may have moved it.
            EXPECT_EQ(std::tie(e->path, e->size, e->modified, e->content_hash, e->line_count),
                      std::tie(entries[i].path, entries[i].size, entries[i].modified,
                               entries[i].content_hash, entries[i].line_count));
        }
        if (take == entries.size()) {
            // Past the last entry, `next` returns nothing.
            EXPECT_FALSE(listing->next());
        }
    }
    for (const FileEntry& e : entries) {
        const std::string content = vellumark::testing::read_file(dir / e.path);
        SCOPED_TRACE(e.path);
        EXPECT_EQ(e.size, content.size());
        EXPECT_EQ(e.content_hash, hash::sha256_bytes(content));
        // The block-wise count must equal `count_lines` on the whole file read at once.
        EXPECT_EQ(e.line_count, count_lines(content, e.extension));
    }
}

}  // namespace
}  // namespace vellumark::providers
