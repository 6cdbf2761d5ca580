// File discovery and classification: the record of one discovered file, the interface of a file
// source, and the pure rules that decide which files are recorded (`should_skip`), what role a
// file plays (`classify_role`), its extension (`extension_of`) and how many non-blank lines it
// has (`count_lines`, or `LineCounter` for callers that stream the content).
//
// Skip rules, in order (the first that applies decides):
//   1. a non-empty component beginning with "." other than exactly ".github" / ".env.example";
//   2. a component equal to node_modules, __pycache__, venv, env, dist or build (byte-exact);
//   3. the lower-cased extension in the skipped-extension list (binaries, media, archives, dbs);
//   4. an exclude pattern matches (component, "*suffix" of the file name, or the file name);
//   5. include patterns present and none matches (as 4, or a plain prefix of the joined path);
//   6. otherwise the file is kept.
// Patterns lose every trailing "/" before matching; "*" has meaning only as the first character.
//
// Text rules: paths are UTF-8 with invalid sequences replaced by U+FFFD; lower-casing is ICU's
// full Unicode mapping in the root locale; "blank" means every character has the Unicode
// White_Space property (U+FFFD has not, so undecodable bytes make a line count).
//
// Everything here is a pure function or an immutable value and is safe from any thread; a
// `LineCounter` belongs to one thread. Nothing throws except on memory exhaustion.
#pragma once

#include <cstddef>
#include <cstdint>
#include <memory>
#include <optional>
#include <set>
#include <string>
#include <string_view>
#include <vector>

namespace vellumark::providers {

// One discovered file. Times are RFC 3339 in UTC with the offset "+00:00" (see timefmt.hpp).
struct FileEntry {
    std::string path;          // relative to the provider's root, "/"-separated, lossy UTF-8
    std::uint64_t size = 0;    // bytes, from the file's metadata
    std::string modified;      // "" when the platform cannot report it
    std::string accessed;      // a copy of `modified` when the platform cannot report it
    std::string extension;     // "." + lower-cased extension, "." alone, or ""
    std::string content_hash;  // SHA-256, 64 lower-case hex digits
    std::optional<std::uint64_t> line_count;  // non-blank lines, counted extensions only

    bool operator==(const FileEntry&) const = default;
};

// A listing under way: the files of `list_files`, in the same order, handed out one by one as
// they are described, so a consumer can record one file while later ones are still being read.
// Dropping it early stops the work. One consumer thread at a time.
class Listing {
  public:
    virtual ~Listing() = default;
    // The paths found before describing, in listing order. Every entry `next` hands out is among
    // them; a file that vanishes or cannot be read meanwhile is not handed out.
    virtual const std::vector<std::string>& found() const = 0;
    // The next described file, waiting for it as needed; nullopt once the listing is exhausted.
    virtual std::optional<FileEntry> next() = 0;
};

// A source of files. Implementations are immutable after construction, so one object may serve
// several threads.
class StorageProvider {
  public:
    virtual ~StorageProvider() = default;

    // The files to record, sorted component by component (so "a/b.txt" precedes "a.txt").
    virtual std::vector<FileEntry> list_files() const = 0;

    // The same files as `list_files`, handed out as they become ready. The default lists
    // everything first.
    virtual std::unique_ptr<Listing> start_listing() const;

    // The paths of `known` (in the form of FileEntry::path) that the listing rules no longer
    // find, sorted in plain byte order.
    virtual std::vector<std::string> detect_deletions(const std::set<std::string>& known) const = 0;
};

// The role names.
inline constexpr std::string_view kRoleCode = "code";
inline constexpr std::string_view kRoleConfig = "config";
inline constexpr std::string_view kRoleDoc = "doc";
inline constexpr std::string_view kRoleTest = "test";
inline constexpr std::string_view kRoleData = "data";
inline constexpr std::string_view kRoleStyle = "style";
inline constexpr std::string_view kRoleDocument = "document";
inline constexpr std::string_view kRoleTemplate = "template";
inline constexpr std::string_view kRoleOther = "other";

// The extension text of a file name: "." + the lower-cased part after the last ".", except ""
// for a name without "." or a name whose only "." is its first character, and "." alone for a
// name ending in ".". Examples: "Main.PY" -> ".py", ".gitignore" -> "", ".env.example" ->
// ".example", "archive.tar.gz" -> ".gz", "notes." -> ".".
std::string extension_of(std::string_view file_name);

// True when the file with these path components (texts; a component that is not valid UTF-8
// is passed as "") and extension must be left out. Absent pattern sets mean no such rule; a
// present but empty `include` leaves out every file.
bool should_skip(const std::vector<std::string>& components, std::string_view extension,
                 const std::optional<std::set<std::string>>& exclude,
                 const std::optional<std::set<std::string>>& include);

// One of the nine role names for a relative "/"-separated path and its (lower-case) extension.
std::string classify_role(std::string_view path, std::string_view extension);

// True for the 14 extensions whose files get a line count (compared exactly: lower case).
bool is_counted_extension(std::string_view extension);

// Non-blank lines of `content` when `extension` is counted, else nullopt. Lines end at LF; a CR
// is white space like any other, so CRLF files count as their LF twins.
std::optional<std::uint64_t> count_lines(std::string_view content, std::string_view extension);

// The count of count_lines, fed block by block: the result does not depend on where the blocks
// split the content (a UTF-8 sequence cut between two blocks is decoded whole).
class LineCounter {
  public:
    void feed(const void* data, std::size_t size);
    void feed(std::string_view bytes) { feed(bytes.data(), bytes.size()); }
    // The count of the whole content fed so far; the counter must not be fed afterwards.
    std::uint64_t finish();

  private:
    std::uint64_t count_ = 0;
    bool content_ = false;         // the current line has a non-white-space character
    unsigned char pending_[4]{};   // a valid-so-far sequence cut by the end of a block
    std::size_t pending_len_ = 0;  // only ever non-zero while the current line is blank so far
};

}  // namespace vellumark::providers
