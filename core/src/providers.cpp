/*
 * Supplies the rules every provider shares: which relative paths are skipped (hidden components,
 * fixed directory names, binary-like extensions, then the exclude and include patterns), how a
 * file name yields a lower-cased extension, which role a path gets, and how non-blank lines are
 * counted. count_lines applies the line rule to whole content at once; LineCounter applies it to
 * blocks fed one after another, carrying a UTF-8 sequence cut at a block edge into the next feed
 * call. StorageProvider::start_listing builds the complete file list first and wraps it in
 * ReadyListing, which hands the entries out in that list's order.
 */
#include "vellumark/providers.hpp"

#include <unicode/locid.h>
#include <unicode/uchar.h>
#include <unicode/unistr.h>
#include <unicode/utf8.h>

#include <algorithm>
#include <array>
#include <cstring>
#include <utility>

#include "vellumark/text.hpp"

namespace vellumark::providers {

namespace {

// A listing whose files were all described before it was handed over.
class ReadyListing final : public Listing {
  public:
    // found_ is filled before any next() call moves entries out, so found() keeps every path even
    // after the files have been consumed.
    explicit ReadyListing(std::vector<FileEntry> files) : files_(std::move(files)) {
        found_.reserve(files_.size());
        for (const FileEntry& f : files_) found_.push_back(f.path);
    }
    const std::vector<std::string>& found() const override { return found_; }
    std::optional<FileEntry> next() override {
        // Once all entries are handed out, each later call returns nullopt again.
        if (at_ == files_.size()) return std::nullopt;
        return std::move(files_[at_++]);
    }

  private:
    std::vector<FileEntry> files_;
    std::vector<std::string> found_;
    std::size_t at_ = 0;
};

}  // namespace

// list_files runs to completion before the listing exists, so next() never waits on any work.
std::unique_ptr<Listing> StorageProvider::start_listing() const {
    return std::make_unique<ReadyListing>(list_files());
}
namespace {

// A path component equal to one of these names, compared exactly and case-sensitively, skips the
// file wherever it appears, directory or file name.
constexpr std::array<std::string_view, 6> kSkippedNames = {"node_modules", "__pycache__", "venv",
                                                           "env",          "dist",        "build"};

// Compared with the extension after lower-casing, leading dot included, so "IMG.PNG" is skipped
// through ".png".
constexpr std::array<std::string_view, 43> kSkippedExtensions = {
    ".pyc", ".pyo",   ".so",  ".dll", ".dylib", ".o",      ".a",      ".lib",  ".exe",
    ".bin", ".class", ".jar", ".war", ".woff",  ".woff2",  ".ttf",    ".eot",  ".png",
    ".jpg", ".jpeg",  ".gif", ".ico", ".svg",   ".webp",   ".bmp",    ".tiff", ".mp3",
    ".mp4", ".wav",   ".avi", ".mov", ".mkv",   ".flac",   ".zip",    ".gz",   ".bz2",
    ".xz",  ".tar",   ".7z",  ".rar", ".db",    ".sqlite", ".sqlite3"};

// Only files with one of these extensions get a line count; the test is exact, so it relies on
// extension_of having lower-cased the text.
constexpr std::array<std::string_view, 14> kCountedExtensions = {
    ".py",  ".js",  ".ts",  ".go",  ".rs",  ".sh",   ".rb",
    ".tsx", ".jsx", ".sql", ".css", ".php", ".java", ".html"};

struct RoleRow {
    std::string_view role;
    std::string_view extension;
};

// classify_role takes the first row whose extension matches exactly; an extension in no row falls
// through to kRoleOther.
constexpr RoleRow kRoles[] = {
    {kRoleCode, ".c"},      {kRoleCode, ".h"},           {kRoleCode, ".r"},
    {kRoleCode, ".py"},     {kRoleCode, ".js"},          {kRoleCode, ".ts"},
    {kRoleCode, ".go"},     {kRoleCode, ".rs"},          {kRoleCode, ".rb"},
    {kRoleCode, ".kt"},     {kRoleCode, ".sh"},          {kRoleCode, ".tsx"},
    {kRoleCode, ".jsx"},    {kRoleCode, ".cpp"},         {kRoleCode, ".hpp"},
    {kRoleCode, ".php"},    {kRoleCode, ".zsh"},         {kRoleCode, ".sql"},
    {kRoleCode, ".java"},   {kRoleCode, ".bash"},        {kRoleCode, ".fish"},
    {kRoleCode, ".swift"},  {kRoleDoc, ".md"},           {kRoleDoc, ".txt"},
    {kRoleDoc, ".rst"},     {kRoleDoc, ".adoc"},         {kRoleStyle, ".css"},
    {kRoleConfig, ".yml"},  {kRoleConfig, ".ini"},       {kRoleConfig, ".cfg"},
    {kRoleConfig, ".env"},  {kRoleConfig, ".json"},      {kRoleConfig, ".yaml"},
    {kRoleConfig, ".toml"}, {kRoleConfig, ".gitignore"}, {kRoleConfig, ".dockerignore"},
    {kRoleData, ".csv"},    {kRoleData, ".tsv"},         {kRoleData, ".xls"},
    {kRoleData, ".xlsx"},   {kRoleDocument, ".pdf"},     {kRoleTemplate, ".html"},
};

template <std::size_t N>
bool contains(const std::array<std::string_view, N>& list, std::string_view s) {
    return std::find(list.begin(), list.end(), s) != list.end();
}

// Full Unicode lower-casing in the root locale (so no Turkish dotless-i rule). ASCII text, by
// far the common case, takes the short way with the same result.
std::string to_lower(std::string_view s) {
    // Pure ASCII input only needs A-Z shifted down, e.g. "README.MD" becomes "readme.md", which is
    // what the root-locale mapping gives for those bytes.
    if (std::all_of(s.begin(), s.end(),
                    [](char c) { return static_cast<unsigned char>(c) < 0x80; })) {
        std::string out(s);
        for (char& c : out)
            if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
        return out;
    }
    // Any non-ASCII byte sends the whole text through ICU; full lower-casing can change the byte
    // length, so the result is not a same-length copy.
    icu::UnicodeString u =
        icu::UnicodeString::fromUTF8(icu::StringPiece(s.data(), static_cast<int32_t>(s.size())));
    u.toLower(icu::Locale::getRoot());
    std::string out;
    u.toUTF8String(out);
    return out;
}

std::string_view strip_trailing_slashes(std::string_view pattern) {
    while (!pattern.empty() && pattern.back() == '/') pattern.remove_suffix(1);
    return pattern;
}

bool pattern_matches(std::string_view pattern, const std::vector<std::string>& components,
                     std::string_view file_name) {
    // A pattern matches when it equals any component (a directory or the file name), when it is
    // "*suffix" and the file name ends with suffix ("*.log" matches "app.log"; a lone "*" matches
    // every name), or when it equals the file name.
    if (std::find(components.begin(), components.end(), pattern) != components.end()) return true;
    if (!pattern.empty() && pattern.front() == '*' && file_name.ends_with(pattern.substr(1)))
        return true;
    return pattern == file_name;
}

// White_Space of the ASCII range, taken from ICU once so both counters agree by construction.
const std::array<bool, 128>& ascii_white() {
    // Built once on first use; afterwards each ASCII byte costs a table lookup instead of an ICU
    // call.
    static const std::array<bool, 128> table = [] {
        std::array<bool, 128> t{};
        for (int c = 0; c < 128; ++c) t[static_cast<std::size_t>(c)] = u_isUWhiteSpace(c);
        return t;
    }();
    return table;
}

enum class Seq { kValid, kInvalid, kTruncated };

// Decodes one UTF-8 sequence starting with a non-ASCII byte from the `avail` bytes at `p`.
// kTruncated: every available byte fits a well-formed sequence that needs more bytes.
Seq decode(const unsigned char* p, std::size_t avail, UChar32& cp, std::size_t& len) {
    const unsigned char b = p[0];
    unsigned char lo = 0x80, hi = 0xBF;
    // Lead bytes C2-DF start two-byte sequences, E0-EF three, F0-F4 four; C0, C1, F5-FF and bare
    // continuation bytes 80-BF are invalid at once. cp starts with the lead byte's payload bits.
    if (b >= 0xC2 && b <= 0xDF)
        len = 2, cp = b & 0x1F;
    else if (b >= 0xE0 && b <= 0xEF)
        len = 3, cp = b & 0x0F;
    else if (b >= 0xF0 && b <= 0xF4)
        len = 4, cp = b & 0x07;
    else
        return Seq::kInvalid;
    // Narrower bounds on the second byte reject overlong forms (E0 needs A0 or more, F0 needs 90
    // or more), surrogates (ED allows only up to 9F) and code points above U+10FFFF (F4 allows
    // only up to 8F).
    if (b == 0xE0)
        lo = 0xA0;
    else if (b == 0xED)
        hi = 0x9F;
    else if (b == 0xF0)
        lo = 0x90;
    else if (b == 0xF4)
        hi = 0x8F;
    for (std::size_t k = 1; k < len; ++k) {
        // Truncation is reported only once every byte seen so far has passed: "E2 82" with two
        // bytes available is kTruncated, while "E2 41" is kInvalid.
        if (k == avail) return Seq::kTruncated;
        const unsigned char c = p[k];
        if (k == 1 ? (c < lo || c > hi) : (c < 0x80 || c > 0xBF)) return Seq::kInvalid;
        cp = (cp << 6) | (c & 0x3F);
    }
    return Seq::kValid;
}

}  // namespace

std::string extension_of(std::string_view file_name) {
    // Uses the last dot and lower-cases what follows it: "Main.PY" gives ".py", "a.tar.gz" gives
    // ".gz", "name." gives "."; "Makefile" and ".bashrc" (dot at position 0) give "".
    const std::size_t dot = file_name.rfind('.');
    if (dot == std::string_view::npos || dot == 0) return {};
    return "." + to_lower(file_name.substr(dot + 1));
}

bool should_skip(const std::vector<std::string>& components, std::string_view extension,
                 const std::optional<std::set<std::string>>& exclude,
                 const std::optional<std::set<std::string>>& include) {
    // The last component is the file name. Checks run in this order: hidden components, skipped
    // names, skipped extensions, exclude, include. ".github" and ".env.example" are the only
    // dotted names let through, so "src/.cache/a.py" is skipped and ".github/ci.yml" passes this
    // step.
    for (const std::string& c : components)
        if (!c.empty() && c.front() == '.' && c != ".github" && c != ".env.example") return true;
    for (const std::string& c : components)
        if (contains(kSkippedNames, c)) return true;
    if (contains(kSkippedExtensions, to_lower(extension))) return true;

    const std::string_view file_name =
        components.empty() ? std::string_view{} : std::string_view{components.back()};
    // Any single matching exclude pattern skips the file, whatever the include list says.
    if (exclude) {
        for (const std::string& p : *exclude)
            if (pattern_matches(strip_trailing_slashes(p), components, file_name)) return true;
    }
    if (include) {
        // rel rebuilds the relative path with '/'. A file is kept when some pattern matches a
        // component or is a plain text prefix of rel, so "src/app" keeps "src/app/main.py" and
        // also "src/application.py". An include set that is present but empty keeps no file.
        std::string rel;
        for (std::size_t i = 0; i < components.size(); ++i) {
            if (i) rel += '/';
            rel += components[i];
        }
        const bool kept = std::any_of(include->begin(), include->end(), [&](const std::string& p) {
            const std::string_view pat = strip_trailing_slashes(p);
            return pattern_matches(pat, components, file_name) || rel.starts_with(pat);
        });
        if (!kept) return true;
    }
    return false;
}

std::string classify_role(std::string_view path, std::string_view extension) {
    // Matching runs on the lower-cased path. Any component starting with "test" ("tests/a.py",
    // "src/testdata.json") makes the role test; so does a file name containing "test_" anywhere
    // ("lib/my_test_util.py"). Otherwise the extension, compared as given, picks the role.
    const std::string lower = to_lower(path);
    std::string_view rest = lower;
    std::string_view last;
    for (;;) {
        const std::size_t slash = rest.find('/');
        const std::string_view part = rest.substr(0, slash);
        if (part.starts_with("test")) return std::string(kRoleTest);
        if (slash == std::string_view::npos) {
            last = part;
            break;
        }
        rest.remove_prefix(slash + 1);
    }
    if (last.find("test_") != std::string_view::npos) return std::string(kRoleTest);
    for (const RoleRow& row : kRoles)
        if (row.extension == extension) return std::string(row.role);
    return std::string(kRoleOther);
}

bool is_counted_extension(std::string_view extension) {
    return contains(kCountedExtensions, extension);
}

// The reference form of the rule: decode the whole content lossily, then look at characters.
// LineCounter reaches the same count without materialising the decoded text.
std::optional<std::uint64_t> count_lines(std::string_view content, std::string_view extension) {
    // Counts lines holding at least one character that is not White_Space; LF ends a line and a
    // final line without LF counts too. "a\n\n  \nb" gives 2, empty content gives 0, and only an
    // extension outside the counted list gives nullopt.
    if (!is_counted_extension(extension)) return std::nullopt;
    const std::string text = text::utf8_lossy(content);
    const auto* s = reinterpret_cast<const std::uint8_t*>(text.data());
    const auto n = static_cast<std::int64_t>(text.size());
    std::uint64_t count = 0;
    bool has = false;
    for (std::int64_t i = 0; i < n;) {
        UChar32 c;
        U8_NEXT(s, i, n, c);
        // CR is White_Space, so a line holding only "\r" before its LF is not counted.
        if (c == '\n') {
            count += has;
            has = false;
        } else if (!u_isUWhiteSpace(c)) {
            has = true;
        }
    }
    return count + has;
}

void LineCounter::feed(const void* data, std::size_t size) {
    // State carried between calls: count_ of finished lines, content_ for whether the current line
    // already has a non-white character, and pending_ with the leading bytes of a sequence cut at
    // the previous block's end.
    const auto* p = static_cast<const unsigned char*>(data);
    const unsigned char* const end = p + size;
    const auto& white = ascii_white();

    // Finish a sequence that the previous block cut off. A byte that cannot continue it leaves
    // a replacement character (not white space) and is then read afresh.
    while (pending_len_ && p < end) {
        // Adds one new byte to the saved bytes and decodes all pending_len_ + 1 of them again from
        // the lead byte.
        pending_[pending_len_] = *p;
        UChar32 cp = 0;
        std::size_t len = 0;
        switch (decode(pending_, pending_len_ + 1, cp, len)) {
            // p is not advanced here: the cut sequence counts as content, and the byte that broke
            // it, say 'A' after a saved E2, is read afresh by the loop below.
            case Seq::kInvalid:
                content_ = true;
                pending_len_ = 0;
                break;
            case Seq::kValid:
                ++p;
                if (!u_isUWhiteSpace(cp)) content_ = true;
                pending_len_ = 0;
                break;
            // Still incomplete, e.g. saved F0 9F followed by 98: the byte is kept and the next one
            // is awaited, possibly in a later feed call.
            case Seq::kTruncated:
                ++p;
                ++pending_len_;
                break;
        }
    }

    while (p < end) {
        // Once the line has content nothing else in it can change the outcome, so memchr jumps
        // straight to the LF that ends it.
        if (content_) {
            // The line counts whatever follows; LF is never part of a multi-byte sequence, so
            // the next LF ends it.
            const void* nl = std::memchr(p, '\n', static_cast<std::size_t>(end - p));
            if (!nl) return;
            ++count_;
            content_ = false;
            p = static_cast<const unsigned char*>(nl) + 1;
            continue;
        }
        const unsigned char b = *p;
        if (b < 0x80) {
            // LF is white space too: a line that ends while still blank is simply not counted.
            if (!white[b]) content_ = true;
            ++p;
            continue;
        }
        UChar32 cp = 0;
        std::size_t len = 0;
        // A valid multi-byte character counts as content only when it is not White_Space; an
        // invalid byte counts as content and the scan moves past just that byte.
        switch (decode(p, static_cast<std::size_t>(end - p), cp, len)) {
            case Seq::kValid:
                if (!u_isUWhiteSpace(cp)) content_ = true;
                p += len;
                break;
            case Seq::kInvalid:
                content_ = true;
                ++p;
                break;
            case Seq::kTruncated:
                // The one to three bytes left at the block's end are saved for the next feed call
                // to complete.
                pending_len_ = static_cast<std::size_t>(end - p);
                std::memcpy(pending_, p, pending_len_);
                p = end;
                break;
        }
    }
}

std::uint64_t LineCounter::finish() {
    // A final line with content counts once here. count_ is kept, so a second call without more
    // input returns the same total.
    if (pending_len_) content_ = true;  // a sequence cut by the end of the content
    pending_len_ = 0;
    count_ += content_;
    content_ = false;
    return count_;
}

}  // namespace vellumark::providers
