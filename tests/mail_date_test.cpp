// FormatMailDate: the Date value of the header under the host's TZ rules.
#include "smtp/phases.h"

#include <gtest/gtest.h>

#include <cstdlib>
#include <ctime>
#include <regex>
#include <string>

namespace {

// The local date and time as the host formats it, without the offset: "Tue, 5 Mar 2024 09:07:03".
std::string HostLocalTime(time_t when) {
    struct tm local {};
    localtime_r(&when, &local);
    char text[64];
    strftime(text, sizeof text, "%a, %-d %b %Y %H:%M:%S", &local);
    return text;
}

// The clock the platform reads: time() may be a coarse clock that is still a second behind it
// for a few milliseconds after the second turns.
time_t Now() {
    timespec now{};
    clock_gettime(CLOCK_REALTIME, &now);
    return now.tv_sec;
}

// Rules whose daylight state does not depend on today's date: none at all, or daylight time from
// the first second of the year to past its last ("J1/0,J365/25").
struct ZoneCase {
    const char* tz;
    const char* wantOffset;
    const char* why;
};
constexpr ZoneCase kZones[] = {
    {"UTC0", "-0000", "offset 0 is written with '-'"},
    {"CET-1", "+0100", "east of UTC, no daylight time"},
    {"CET-1CEST,J1/0,J365/25", "+0200", "daylight bias added while daylight time is on"},
    {"EST5EDT,J1/0,J365/25", "-0400", "west of UTC in daylight time"},
    {"IST-5:30", "+0530", "minutes of the offset"},
};

TEST(FormatMailDate, OffsetAndLocalTimeUnderEachZone) {
    const std::regex shape("(Sun|Mon|Tue|Wed|Thu|Fri|Sat), ([1-9]|[12][0-9]|3[01]) "
                           "(Jan|Feb|Mar|Apr|May|Jun|Jul|Aug|Sep|Oct|Nov|Dec) [0-9]{4} "
                           "([01][0-9]|2[0-3]):[0-5][0-9]:[0-5][0-9] [+-][0-9]{4}");
    for (const ZoneCase& zone : kZones) {
        SCOPED_TRACE(std::string(zone.tz) + ": " + zone.why);
        ASSERT_EQ(setenv("TZ", zone.tz, 1), 0);
        tzset();
        const time_t before = Now();
        const std::string got = FormatMailDate(SmtpSession.Mail.Composed.date);
        const time_t after = Now();

        EXPECT_TRUE(std::regex_match(got, shape)) << got;
        ASSERT_GE(got.size(), 6u);
        EXPECT_EQ(got.substr(got.size() - 5), zone.wantOffset);
        // The clock may tick between the call and either reading of it.
        const std::string gotTime = got.substr(0, got.size() - 6);
        EXPECT_TRUE(gotTime == HostLocalTime(before) || gotTime == HostLocalTime(after))
            << got << " vs " << HostLocalTime(before);
    }
}

} // namespace
