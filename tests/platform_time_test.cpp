// Time zone information derived from TZ rules, local and system time, and sleeping.
#include "platform/time.h"

#include <gtest/gtest.h>

#include <cstdlib>
#include <ctime>

using namespace platform;

namespace {

// Gives 0 to 1439 and drops the date, so a difference of two results has to be taken modulo 1440.
int MinuteOfDay(const SYSTEMTIME& t) {
    return t.wHour * 60 + t.wMinute;
}

// Asks the C library whether daylight time is in force under the current TZ, as a second opinion
// on the id that GetTimeZoneInformation returns.
bool DaylightNow() {
    // localtime_r is not required to look at TZ again by itself, so without this call a zone set
    // just before could be missed.
    tzset();
    const time_t now = time(nullptr);
    struct tm local {};
    localtime_r(&now, &local);
    return local.tm_isdst > 0;
}

TEST(TimeZone, FromTzRules) {
    struct Case {
        const char* tz;
        // Minutes to add to local standard time to reach UTC, so zones west of Greenwich are
        // positive: EST5 gives 300, IST-5:30 gives -330.
        LONG bias;
        // Added to bias while daylight time is in force: for LHST -630 - 30 = -660, the 11 hours
        // of LHDT.
        LONG daylightBias;
        bool hasDaylight;
    } const cases[] = {
        {.tz = "UTC0", .bias = 0, .daylightBias = 0, .hasDaylight = false},
        {.tz = "CET-1CEST,M3.5.0,M10.5.0/3", .bias = -60, .daylightBias = -60, .hasDaylight = true},
        {.tz = "EST5EDT,M3.2.0,M11.1.0", .bias = 300, .daylightBias = -60, .hasDaylight = true},
        {.tz = "IST-5:30", .bias = -330, .daylightBias = 0, .hasDaylight = false},
        // daylight time in January
        {.tz = "AEST-10AEDT,M10.1.0,M4.1.0/3",
         .bias = -600,
         .daylightBias = -60,
         .hasDaylight = true},
        {.tz = "LHST-10:30LHDT-11,M10.1.0,M4.1.0",
         .bias = -630,
         .daylightBias = -30,
         .hasDaylight = true},
    };
    for (const Case& c : cases) {
        setenv("TZ", c.tz, 1);
        // Starts from ones so that a field the call leaves unwritten fails the comparisons below.
        TIME_ZONE_INFORMATION zone{1, 1, 1};
        const DWORD id = GetTimeZoneInformation(&zone);
        EXPECT_EQ(zone.Bias, c.bias) << c.tz;
        EXPECT_EQ(zone.StandardBias, 0) << c.tz;
        EXPECT_EQ(zone.DaylightBias, c.daylightBias) << c.tz;
        // The expected id depends on the day the test runs: in January the EST5EDT row wants
        // standard time and the AEST row daylight time.
        const DWORD want = !c.hasDaylight  ? TIME_ZONE_ID_UNKNOWN
                           : DaylightNow() ? TIME_ZONE_ID_DAYLIGHT
                                           : TIME_ZONE_ID_STANDARD;
        EXPECT_EQ(id, want) << c.tz;
    }
}

// A scope keeps the rules it took only while TZ says the same: each change of TZ, to another
// zone, to none (the host's zone) and back, counts at the next call, in a nested scope as well.
TEST(TimeZone, ScopeFollowsEveryChangeOfTz) {
    // The host's own bias is read before a scope exists, as the reference for the steps that unset
    // TZ.
    unsetenv("TZ");
    TIME_ZONE_INFORMATION host{};
    GetTimeZoneInformation(&host);
    struct Step {
        const char* tz; // nullptr: TZ unset
        LONG bias;
    } const steps[] = {
        {"UTC0", 0},          {"IST-5:30", -330},
        {"IST-5:30", -330},   {"EST5EDT,M3.2.0,M11.1.0", 300},
        {nullptr, host.Bias}, {"IST-5:30", -330},
        {nullptr, host.Bias},
    };
    const ZoneRulesScope outer;
    // The second round opens a fresh inner scope, while the outer one has already lived through
    // all the changes of the first.
    for (int nested = 0; nested < 2; ++nested) {
        const ZoneRulesScope inner;
        for (const Step& step : steps) {
            const char* shown = step.tz != nullptr ? step.tz : "(unset)";
            if (step.tz != nullptr)
                setenv("TZ", step.tz, 1);
            else
                unsetenv("TZ");
            TIME_ZONE_INFORMATION zone{1, 1, 1};
            const DWORD id = GetTimeZoneInformation(&zone);
            EXPECT_EQ(zone.Bias, step.bias) << shown;
            SYSTEMTIME utc{};
            SYSTEMTIME local{};
            GetSystemTime(&utc);
            GetLocalTime(&local);
            // The offset in force now: EST5EDT gives 300 in winter and 300 - 60 = 240 in summer.
            const LONG bias = zone.Bias + (id == TIME_ZONE_ID_DAYLIGHT ? zone.DaylightBias : 0);
            const int east = (MinuteOfDay(local) - MinuteOfDay(utc) + 1440) % 1440;
            // The remainder keeps the sign of -bias, hence the second step: a bias of 300 gives
            // -300, then 1140, the same range as east.
            const int want = (-bias % 1440 + 1440) % 1440;
            // The extra minute allows for the clock passing a full minute between the two reads.
            EXPECT_TRUE(east == want || east == (want + 1) % 1440) << shown << ": " << east;
        }
    }
}

TEST(Time, LocalTimeFollowsTzAndSystemTimeIsUtc) {
    setenv("TZ", "IST-5:30", 1);
    SYSTEMTIME utc{};
    SYSTEMTIME local{};
    GetSystemTime(&utc);
    GetLocalTime(&local);
    // Read in this order, local time can only be a minute later, never earlier.
    const int difference = (MinuteOfDay(local) - MinuteOfDay(utc) + 1440) % 1440;
    EXPECT_TRUE(difference == 330 || difference == 331) << difference;

    const time_t now = time(nullptr);
    struct tm want {};
    gmtime_r(&now, &want);
    EXPECT_EQ(utc.wYear, want.tm_year + 1900);
    EXPECT_GE(utc.wMonth, 1);
    EXPECT_LE(utc.wMonth, 12);
    EXPECT_LE(utc.wDayOfWeek, 6);
    EXPECT_LE(utc.wMilliseconds, 999);
}

// Checks the lower limit alone, since a busy machine may wake the thread later than asked.
TEST(Time, SleepWaitsAtLeastTheTimeAsked) {
    const uint64_t before = GetTickCount64();
    Sleep(120);
    EXPECT_GE(GetTickCount64() - before, 120u);
}

} // namespace
