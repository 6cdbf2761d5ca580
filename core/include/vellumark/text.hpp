// Text helpers shared by every module: lossy UTF-8 for paths and host names, character-based
// truncation for display forms. All functions are pure and thread-safe.
#pragma once

#include <filesystem>
#include <string>
#include <string_view>

namespace vellumark::text {

// `bytes` with every invalid UTF-8 sequence replaced by U+FFFD (maximal-subpart replacement, so
// each ill-formed subsequence becomes exactly one replacement character).
std::string utf8_lossy(std::string_view bytes);

// True when `bytes` is well-formed UTF-8.
bool is_utf8(std::string_view bytes);

// A path as text for storage or display; invalid UTF-8 becomes U+FFFD.
inline std::string path_text(const std::filesystem::path& p) { return utf8_lossy(p.native()); }

// The first `n` characters (code points, not bytes) of UTF-8 text; a shorter text whole.
std::string first_chars(std::string_view utf8, std::size_t n);

// The machine's host name as text (lossy UTF-8), or "" when it cannot be obtained.
std::string host_name();

}  // namespace vellumark::text
