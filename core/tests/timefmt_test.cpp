/*
 * Checks format_rfc3339_offset, which turns seconds plus nanoseconds since the Unix epoch into an
 * RFC 3339 string with a +00:00 offset, against fixed cases and against the C library's gmtime_r.
 */
#include "vellumark/timefmt.hpp"

#include <gtest/gtest.h>

#include <ctime>

namespace vellumark::timefmt {
namespace {

TEST(TimeFormat, FractionDigitsAndOffset) {
    struct Case {
        std::int64_t s, ns;
        const char* want;
    };
    // The fraction appears only when nanoseconds are nonzero and is cut to 3, 6 or 9 digits:
    // 500000000 gives .500, 123456000 gives .123456 and 1 gives .000000001. Nanoseconds count
    // forward from a negative second.
    const Case cases[] = {
        {0, 0, "1970-01-01T00:00:00+00:00"},
        {1714555812, 0, "2024-05-01T09:30:12+00:00"},
        {1714555812, 500000000, "2024-05-01T09:30:12.500+00:00"},
        {1714555812, 1000000, "2024-05-01T09:30:12.001+00:00"},
        {1714555812, 123456000, "2024-05-01T09:30:12.123456+00:00"},
        {1714555812, 1000, "2024-05-01T09:30:12.000001+00:00"},
        {1714555812, 123456789, "2024-05-01T09:30:12.123456789+00:00"},
        {1714555812, 1, "2024-05-01T09:30:12.000000001+00:00"},
        {951782400, 0, "2000-02-29T00:00:00+00:00"},
        {-1, 0, "1969-12-31T23:59:59+00:00"},
        {-1, 250000000, "1969-12-31T23:59:59.250+00:00"},
        {253402300799, 0, "9999-12-31T23:59:59+00:00"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.want);
        EXPECT_EQ(format_rfc3339_offset(c.s, c.ns), c.want);
    }
}

// The calendar arithmetic against the C library over a wide spread of instants.
TEST(TimeFormat, AgreesWithGmtime) {
    // The step of 3197997 seconds is not a whole number of days, so the time of day varies across
    // the roughly 1974 instants checked.
    for (std::int64_t s = -2208988800; s < 4102444800; s += 86399 * 37 + 1234) {
        const std::time_t t = static_cast<std::time_t>(s);
        std::tm tm{};
        ASSERT_NE(gmtime_r(&t, &tm), nullptr);
        char want[64];
        std::strftime(want, sizeof want, "%Y-%m-%dT%H:%M:%S+00:00", &tm);
        ASSERT_EQ(format_rfc3339_offset(s, 0), want) << s;
    }
}

}  // namespace
}  // namespace vellumark::timefmt
