// Parsing JSON that comes from outside the process (ledger summaries, request lines, request
// bodies) with its nesting bounded.
//
// nlohmann::json parses iteratively, but copies and serialises nested values recursively: a
// text nested a million levels deep ("[[[[...") parses fine and then overflows the stack the
// moment the value is copied or written out. Nothing this system reads legitimately nests more
// than a few levels, so such texts are treated as not JSON at all.
//
// Pure functions; safe from any thread.
#pragma once

#include <cstddef>
#include <nlohmann/json.hpp>
#include <string_view>

namespace vellumark::json_guard {

inline constexpr std::size_t kMaxDepth = 256;

// The deepest nesting of arrays and objects in `text` (brackets inside strings do not count),
// scanning no further once it exceeds `limit`. The text need not be valid JSON.
std::size_t nesting_depth(std::string_view text, std::size_t limit = kMaxDepth);

// json::parse(text, nullptr, false), except that a text nested deeper than `max_depth` gives a
// discarded value too.
nlohmann::json parse(std::string_view text, std::size_t max_depth = kMaxDepth);

}  // namespace vellumark::json_guard
