/*
 * Formats a Unix time, given as seconds plus a nanosecond adjustment, as an RFC 3339 UTC timestamp
 * ending in +00:00. Floor division first moves whole seconds out of the nanoseconds, leaving them
 * in [0, 1e9). The seconds are then split into a day count and a second of day, and
 * civil_from_days turns the day count into a Gregorian date.
 */
#include "vellumark/timefmt.hpp"

#include <cstdio>

namespace vellumark::timefmt {
namespace {

struct Civil {
    std::int64_t year;
    unsigned month;
    unsigned day;
};

// Proleptic Gregorian date of a day count since 1970-01-01 (valid for the whole int64 range of
// file times that can occur; era arithmetic keeps negative days exact).
Civil civil_from_days(std::int64_t z) {
    // Shifting the epoch to 0000-03-01 puts each leap day at the end of a year, and each 400-year
    // era spans 146097 days. Day 0 gives era 4, doe 135080, yoe 369, doy 306 and mp 10, which
    // yields 1970-01-01.
    z += 719468;
    const std::int64_t era = (z >= 0 ? z : z - 146096) / 146097;
    const auto doe = static_cast<unsigned>(z - era * 146097);
    const unsigned yoe = (doe - doe / 1460 + doe / 36524 - doe / 146096) / 365;
    const unsigned doy = doe - (365 * yoe + yoe / 4 - yoe / 100);
    const unsigned mp = (5 * doy + 2) / 153;
    const unsigned d = doy - (153 * mp + 2) / 5 + 1;
    const unsigned m = mp < 10 ? mp + 3 : mp - 9;
    return {static_cast<std::int64_t>(yoe) + era * 400 + (m <= 2), m, d};
}

std::int64_t floor_div(std::int64_t a, std::int64_t b) {
    std::int64_t q = a / b;
    if ((a % b != 0) && ((a < 0) != (b < 0))) --q;
    return q;
}

}  // namespace

std::string format_rfc3339_offset(std::int64_t seconds, std::int64_t nanoseconds) {
    // Floor division carries negative nanoseconds into the seconds, so -1 ns becomes seconds - 1
    // plus 999999999 ns.
    seconds += floor_div(nanoseconds, 1'000'000'000);
    nanoseconds -= floor_div(nanoseconds, 1'000'000'000) * 1'000'000'000;
    const std::int64_t days = floor_div(seconds, 86400);
    const std::int64_t sod = seconds - days * 86400;
    const Civil c = civil_from_days(days);

    char buf[64];
    int n =
        std::snprintf(buf, sizeof buf, "%04lld-%02u-%02uT%02d:%02d:%02d",
                      static_cast<long long>(c.year), c.month, c.day, static_cast<int>(sod / 3600),
                      static_cast<int>(sod % 3600 / 60), static_cast<int>(sod % 60));
    std::string out(buf, static_cast<std::size_t>(n));
    const auto ns = static_cast<long>(nanoseconds);
    if (ns != 0) {
        // The fraction uses the fewest of 3, 6 or 9 digits that stays exact; 500000000 ns prints
        // as .500.
        if (ns % 1'000'000 == 0)
            n = std::snprintf(buf, sizeof buf, ".%03ld", ns / 1'000'000);
        else if (ns % 1'000 == 0)
            n = std::snprintf(buf, sizeof buf, ".%06ld", ns / 1'000);
        else
            n = std::snprintf(buf, sizeof buf, ".%09ld", ns);
        out.append(buf, static_cast<std::size_t>(n));
    }
    out += "+00:00";
    return out;
}

}  // namespace vellumark::timefmt
