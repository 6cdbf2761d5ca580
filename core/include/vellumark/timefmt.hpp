// RFC 3339 text for file times: UTC, a fraction of a second only when it is not zero (three,
// six or nine digits, the fewest that hold it exactly) and the offset written as "+00:00".
// Used for the times of discovered files and wherever those times are shown again.
// Pure functions; thread-safe.
#pragma once

#include <cstdint>
#include <string>

namespace vellumark::timefmt {

// `seconds` since the Unix epoch (negative before it) plus `nanoseconds` in [0, 1e9); a value
// outside that range is folded into the seconds. Example: (1714555812, 500000000) gives
// "2024-05-01T09:30:12.500+00:00".
std::string format_rfc3339_offset(std::int64_t seconds, std::int64_t nanoseconds);

}  // namespace vellumark::timefmt
