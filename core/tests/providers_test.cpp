/*
 * Table-driven tests for the pure rules behind providers: `extension_of`, `should_skip` with its
 * rules in order, `classify_role`, `count_lines`, and the streaming `LineCounter`. `kLineCases`
 * serves both counters: each case is counted whole and also fed to `LineCounter` split at every
 * pair of positions and one byte at a time. A seeded random test mixes white space of every width
 * with cut and invalid UTF-8 sequences and requires the streamed count to match the whole-content
 * count.
 */
#include "vellumark/providers.hpp"

#include <gtest/gtest.h>

#include <cctype>
#include <random>

namespace vellumark::providers {
namespace {

using Patterns = std::optional<std::set<std::string>>;

TEST(Extension, Rule) {
    // The extension runs from the last dot and is lower-cased with full Unicode mapping. A name
    // whose only dot leads gives none, a trailing dot gives ".", and ".." followed by x gives
    // ".x".
    const std::pair<const char*, const char*> cases[] = {
        {"Main.PY", ".py"},
        {".gitignore", ""},
        {".env.example", ".example"},
        {"archive.tar.gz", ".gz"},
        {"notes.", "."},
        {"README", ""},
        {"..x", ".x"},
        {"FILE.\xC3\x84"
         "BC",
         ".\xC3\xA4"
         "bc"},                                       // Ä -> ä
        {"a.\xCE\xA3\xCE\x9F", ".\xCF\x83\xCE\xBF"},  // ΣΟ -> σο
        // Full (not simple) mapping: İ becomes i + combining dot above.
        {"a.\xC4\xB0", ".i\xCC\x87"},
    };
    for (const auto& [name, want] : cases) {
        SCOPED_TRACE(name);
        EXPECT_EQ(extension_of(name), want);
    }
}

TEST(ShouldSkip, RulesInOrder) {
    struct Case {
        std::vector<std::string> components;
        std::string extension;
        // An absent pattern set (nullopt) means no list was given, which differs from a present
        // empty set.
        Patterns exclude, include;
        bool skip;
    };
    const Patterns none;
    // In the tables below, "logs/" and "logs//" match a whole folder component, "*.log" matches
    // only the last extension, "*" excludes every file, and a bare name matches any component.
    // Inclusion is looser: "src" keeps "srcgen/y.py" and "lib/sub" keeps a nested path, while
    // exclusion "a/b" matches nothing. An empty component, standing for a name that was not UTF-8,
    // is not treated as hidden.
    const Case cases[] = {
        // 1. hidden components, with the two exceptions
        {{".github", "workflows", "ci.yml"}, ".yml", none, none, false},
        {{".env.example"}, ".example", none, none, false},
        {{".env"}, "", none, none, true},
        {{"config", ".env"}, "", none, none, true},
        {{".git", "config"}, "", none, none, true},
        {{".gitignore"}, "", none, none, true},
        {{".vellumark", "config.json"}, ".json", none, none, true},
        {{"src", ".venv", "x.py"}, ".py", none, none, true},
        {{"", "x.py"}, ".py", none, none, false},  // a component that was not UTF-8
        // 2. skipped names, exact and case-sensitive, file names too
        {{".github", "build", "x.yml"}, ".yml", none, none, true},
        {{"build"}, "", none, none, true},
        {{"env"}, "", none, none, true},
        {{"a", "node_modules", "b", "c.js"}, ".js", none, none, true},
        {{"__pycache__", "m.txt"}, ".txt", none, none, true},
        {{"Build", "x.py"}, ".py", none, none, false},
        {{"distro", "x.py"}, ".py", none, none, false},
        // 3. skipped extensions, lower-cased, last extension only
        {{"IMAGE.PNG"}, ".png", none, none, true},
        {{"IMAGE.PNG"}, ".PNG", none, none, true},
        {{"data.tar.gz"}, ".gz", none, none, true},
        {{"lib.so"}, ".so", none, none, true},
        {{"db.sqlite3"}, ".sqlite3", none, none, true},
        {{"notes.zip.txt"}, ".txt", none, none, false},
        {{"x.pngx"}, ".pngx", none, none, false},
        // 4. exclusion patterns
        {{"logs", "a.txt"}, ".txt", std::set<std::string>{"logs/"}, none, true},
        {{"app", "logs", "x.py"}, ".py", std::set<std::string>{"logs//"}, none, true},
        {{"logsx", "a.txt"}, ".txt", std::set<std::string>{"logs/"}, none, false},
        {{"a", "b.log"}, ".log", std::set<std::string>{"*.log"}, none, true},
        {{"b.log.txt"}, ".txt", std::set<std::string>{"*.log"}, none, false},
        {{"a", "b.txt"}, ".txt", std::set<std::string>{"*"}, none, true},
        {{"docs", "README.md"}, ".md", std::set<std::string>{"README.md"}, none, true},
        {{"a", "b"}, "", std::set<std::string>{"a/b"}, none, false},         // no path patterns
        {{"ab.log"}, ".log", std::set<std::string>{"a*.log"}, none, false},  // no inner "*"
        {{"x.py"}, ".py", std::set<std::string>{"X.py"}, none, false},       // case-sensitive
        // 5. inclusion patterns
        {{"src", "main.py"}, ".py", none, std::set<std::string>{"src"}, false},
        {{"lib", "src", "x.py"}, ".py", none, std::set<std::string>{"src"}, false},
        {{"srcgen", "y.py"}, ".py", none, std::set<std::string>{"src"}, false},
        {{"README.md"}, ".md", none, std::set<std::string>{"src"}, true},
        {{"src", "main.py"}, ".py", none, std::set<std::string>{"src/"}, false},
        {{"lib", "sub", "x.py"}, ".py", none, std::set<std::string>{"lib/sub"}, false},
        {{"a.py"}, ".py", none, std::set<std::string>{"*.py"}, false},
        {{"a.md"}, ".md", none, std::set<std::string>{"*.py", "docs"}, true},
        {{"a.md"}, ".md", none, std::set<std::string>{}, true},  // present but empty
        // order: exclusion before inclusion, hidden before everything
        {{"src", "a.py"}, ".py", std::set<std::string>{"*.py"}, std::set<std::string>{"src"}, true},
        {{".git", "x"}, "", none, std::set<std::string>{".git"}, true},
    };
    for (const Case& c : cases) {
        std::string trace;
        // Joins the components with "|" so a failure shows which path it was.
        for (const auto& s : c.components) trace += s + "|";
        SCOPED_TRACE(trace);
        EXPECT_EQ(should_skip(c.components, c.extension, c.exclude, c.include), c.skip);
    }
}

TEST(ShouldSkip, TheSkippedExtensionsInAnyCase) {
    const char* skipped[] = {
        ".pyc", ".pyo",   ".so",  ".dll", ".dylib", ".o",      ".a",      ".lib",  ".exe",
        ".bin", ".class", ".jar", ".war", ".woff",  ".woff2",  ".ttf",    ".eot",  ".png",
        ".jpg", ".jpeg",  ".gif", ".ico", ".svg",   ".webp",   ".bmp",    ".tiff", ".mp3",
        ".mp4", ".wav",   ".avi", ".mov", ".mkv",   ".flac",   ".zip",    ".gz",   ".bz2",
        ".xz",  ".tar",   ".7z",  ".rar", ".db",    ".sqlite", ".sqlite3"};
    // Guards the count of the skipped-extension list.
    static_assert(std::size(skipped) == 43);
    for (const char* ext : skipped) {
        SCOPED_TRACE(ext);
        std::string upper = ext;
        for (char& c : upper) c = static_cast<char>(std::toupper(static_cast<unsigned char>(c)));
        EXPECT_TRUE(should_skip({std::string("f") + upper}, ext, std::nullopt, std::nullopt));
        // Skipped whether the extension is passed in lower or upper case.
        EXPECT_TRUE(should_skip({std::string("f") + upper}, upper, std::nullopt, std::nullopt));
    }
    // Near misses that must be kept.
    for (const char* ext : {"", ".", ".c", ".txt", ".pdf", ".sqlite4", ".tgz", ".jp"}) {
        SCOPED_TRACE(ext);
        EXPECT_FALSE(should_skip({std::string("f") + ext}, ext, std::nullopt, std::nullopt));
    }
}

TEST(ShouldSkip, EmptyComponentsMeanEmptyFileName) {
    EXPECT_FALSE(should_skip({}, "", std::nullopt, std::nullopt));
    // With no components the file name is empty; the pattern "/" excludes it, and include "" keeps
    // it.
    EXPECT_TRUE(should_skip({}, "", std::set<std::string>{"/"}, std::nullopt));
    EXPECT_FALSE(should_skip({}, "", std::nullopt, std::set<std::string>{""}));
}

TEST(ClassifyRole, Table) {
    // As the table shows, lower-cased paths whose component begins with "test" or contains "test_"
    // are tests, while "api_test" and "contest" are not. Other roles come from an exact extension
    // lookup, so ".PY" and ".htm" fall to "other".
    const std::tuple<const char*, const char*, const char*> cases[] = {
        {"tests/readme.md", ".md", "test"},
        {"src/test_api.go", ".go", "test"},
        {"src/api_test.go", ".go", "code"},
        {"Testing/x.txt", ".txt", "test"},
        {"test_data/a.csv", ".csv", "test"},
        {"docs/testimony.md", ".md", "test"},
        {"latest_version.txt", ".txt", "test"},
        {"my_test_util.py", ".py", "test"},
        {"contest.py", ".py", "code"},
        {"attest/x.py", ".py", "code"},
        {"test_dir_not_last/../x.py", ".py", "test"},
        {"a/LATEST_X.MD", ".md", "test"},
        {"\xC3\x96TEST_.md", ".md", "test"},  // Ö... lower-cased before matching
        {"x//y.c", ".c", "code"},
        {".github/workflows/build.yml", ".yml", "config"},
        {".gitignore", ".gitignore", "config"},
        {".env.example", ".example", "other"},
        {"notes.", ".", "other"},
        {"Makefile", "", "other"},
        {"main.PY", ".PY", "other"},  // extensions are compared exactly
        {"a.swift", ".swift", "code"},
        {"a.r", ".r", "code"},
        {"a.css", ".css", "style"},
        {"a.rst", ".rst", "doc"},
        {"a.toml", ".toml", "config"},
        {"a.xlsx", ".xlsx", "data"},
        {"a.pdf", ".pdf", "document"},
        {"a.html", ".html", "template"},
        {"a.htm", ".htm", "other"},
    };
    for (const auto& [path, ext, role] : cases) {
        SCOPED_TRACE(path);
        EXPECT_EQ(classify_role(path, ext), role);
    }
}

struct LineCase {
    const char* content;
    // The length comes from the literal's array size rather than from strlen.
    std::size_t size;
    std::uint64_t want;
};
#define LC(s, n)            \
    LineCase {              \
        s, sizeof(s) - 1, n \
    }

// A line counts when it holds something other than Unicode White_Space. CRLF and LF end lines, but
// a lone CR does not ("a\rb" gives 1). NBSP, U+3000, NEL, LS and PS are blank, while zero-width
// space and every invalid or cut sequence count as content.
const LineCase kLineCases[] = {
    LC("", 0),
    LC("x = 1\n\n   \n", 1),
    LC("a", 1),
    LC("a\nb", 2),
    LC("a\nb\n", 2),
    LC("\n\n\n", 0),
    LC("a\r\n\r\nb\r\n", 2),
    LC("\r\n\r\n", 0),
    LC("a\rb", 1),
    LC("\t\v\f \r\n", 0),
    LC("\xC2\xA0\n\xE3\x80\x80\n", 0),  // NBSP, ideographic space
    LC("\xC2\x85\n\xE2\x80\xA8\xE2\x80\xA9\n\xE2\x80\xAF\n\xE1\x9A\x80", 0),  // NEL, LS, PS, ...
    LC("\xE2\x80\x8B\n", 1),  // zero-width space is not White_Space
    LC("\xEF\xBF\xBD\n", 1),  // U+FFFD itself
    LC("\xFF\n", 1),
    LC("  \x80  \n", 1),
    LC("\xE3\x80\n", 1),  // cut sequence before LF
    LC("\xE3\x80", 1),    // cut sequence at the end
    LC("\xC2", 1),
    LC("\xED\xA0\x80\n", 1),                 // surrogate
    LC("\xE0\x80\x80\n", 1),                 // overlong
    LC("\xF4\x90\x80\x80\n", 1),             // beyond U+10FFFF
    LC("\xF0\x9F\x98\x80\n \n\xC3\xA9", 2),  // emoji, é
    LC("\xE3\x80\x80\xE3\x80 \n", 1),
};

TEST(CountLines, Table) {
    for (const LineCase& c : kLineCases) {
        const std::string_view content(c.content, c.size);
        SCOPED_TRACE(testing::PrintToString(std::string(content)));
        // ".py" is a counted extension, so the result always has a value.
        EXPECT_EQ(count_lines(content, ".py"), c.want);
    }
}

TEST(CountLines, OnlyTheCountedExtensions) {
    // Exactly these 14 extensions are counted; ".PY", ".htm" and "py" are not.
    const char* counted[] = {".py",  ".js",  ".ts",  ".go",  ".rs",  ".sh",   ".rb",
                             ".tsx", ".jsx", ".sql", ".css", ".php", ".java", ".html"};
    for (const char* ext : counted) {
        SCOPED_TRACE(ext);
        EXPECT_TRUE(is_counted_extension(ext));
        // "a", an empty line, then "b" gives 2.
        EXPECT_EQ(count_lines("a\n\nb", ext), 2u);
    }
    for (const char* ext : {".c", ".txt", ".md", ".PY", "", ".", ".htm", "py"}) {
        SCOPED_TRACE(ext);
        EXPECT_FALSE(is_counted_extension(ext));
        EXPECT_EQ(count_lines("a\n\nb", ext), std::nullopt);
    }
}

// Feeds the text in pieces between sorted cut positions and then finishes. Cuts must not decrease,
// and equal cuts feed an empty piece.
std::uint64_t stream_count(std::string_view content, const std::vector<std::size_t>& cuts) {
    LineCounter counter;
    std::size_t from = 0;
    for (std::size_t cut : cuts) {
        counter.feed(content.substr(from, cut - from));
        from = cut;
    }
    counter.feed(content.substr(from));
    return counter.finish();
}

TEST(LineCounter, EveryBlockSplitMatchesCountLines) {
    for (const LineCase& c : kLineCases) {
        const std::string_view content(c.content, c.size);
        SCOPED_TRACE(testing::PrintToString(std::string(content)));
        const std::uint64_t want = *count_lines(content, ".py");
        // Every pair of cut points, including empty pieces and cuts at the start and end.
        for (std::size_t i = 0; i <= content.size(); ++i)
            for (std::size_t j = i; j <= content.size(); ++j)
                ASSERT_EQ(stream_count(content, {i, j}), want) << i << "," << j;
        std::vector<std::size_t> every_byte;
        // One byte per feed splits every multi-byte sequence.
        for (std::size_t i = 1; i < content.size(); ++i) every_byte.push_back(i);
        EXPECT_EQ(stream_count(content, every_byte), want);
    }
}

// Random mixes of the fragments that matter (white space of every width, cut and invalid
// sequences, CR, LF) split at random points, against the whole-content rule.
TEST(LineCounter, RandomContentAndSplits) {
    // The fragments include lone lead bytes such as "\xE3" and "\xF0\x9F" and the stray
    // continuation byte "\x80", so random joins can form, cut or break sequences.
    const std::string_view fragments[] = {"\n",
                                          "\r",
                                          " ",
                                          "\t",
                                          "a",
                                          "\xC2\xA0",
                                          "\xE3\x80\x80",
                                          "\xE2\x80\xA8",
                                          "\xE3",
                                          "\x80",
                                          "\xF0\x9F",
                                          "\xFF",
                                          "\xC2",
                                          "\xED\xA0\x80",
                                          "\xF0\x9F\x98\x80",
                                          "\xC3\xA9"};
    // A fixed seed makes any failure repeat.
    std::mt19937 rng(12345);
    for (int round = 0; round < 3000; ++round) {
        std::string content;
        const int n = static_cast<int>(rng() % 24);
        for (int k = 0; k < n; ++k) content += fragments[rng() % std::size(fragments)];
        std::vector<std::size_t> cuts;
        if (!content.empty())
            for (std::size_t k = rng() % 5; k > 0; --k)
                cuts.push_back(rng() % (content.size() + 1));
        // `stream_count` needs cuts in non-decreasing order.
        std::sort(cuts.begin(), cuts.end());
        ASSERT_EQ(stream_count(content, cuts), *count_lines(content, ".js"))
            << testing::PrintToString(content);
    }
}

}  // namespace
}  // namespace vellumark::providers
