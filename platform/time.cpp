// Clock, time zone and sleeping, after the host's clocks and TZ rules.
//
// tzset() runs at every call that depends on the zone, so a change of TZ (a test's setenv) takes
// effect at the next call, as a change of the device's zone setting does; within a
// ZoneRulesScope only when TZ's text differs from the one last applied.
#include "platform/time.h"

#include <atomic>
#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <ctime>
#include <mutex>
#include <utility>

namespace platform {

namespace {

void FromTm(const struct tm& tm, long nanoseconds, SYSTEMTIME* time) {
    time->wYear = static_cast<WORD>(tm.tm_year + 1900);
    time->wMonth = static_cast<WORD>(tm.tm_mon + 1);
    time->wDayOfWeek = static_cast<WORD>(tm.tm_wday);
    time->wDay = static_cast<WORD>(tm.tm_mday);
    time->wHour = static_cast<WORD>(tm.tm_hour);
    time->wMinute = static_cast<WORD>(tm.tm_min);
    time->wSecond = static_cast<WORD>(tm.tm_sec > 59 ? 59 : tm.tm_sec); // a leap second
    time->wMilliseconds = static_cast<WORD>(nanoseconds / 1000000);
}

std::atomic<int64_t> testClock{0}; // seconds since 1970 that tests have set; 0: the host's

// The host's clock, or the tests' one; false when it cannot be read: a 32-bit time_t cannot
// hold it (the host's clock_gettime then fails with EOVERFLOW).
bool Now(struct timespec& now) {
    now = {};
    const int64_t seconds = testClock.load(std::memory_order_relaxed);
    if (seconds == 0)
        return clock_gettime(CLOCK_REALTIME, &now) == 0;
    if (!std::in_range<time_t>(seconds))
        return false;
    now.tv_sec = static_cast<time_t>(seconds);
    return true;
}

// The zone's state at noon UTC on the 15th of `month` (0-based) of `year`.
struct tm ZoneAt(int year, int month) {
    struct tm probe {};
    probe.tm_year = year;
    probe.tm_mon = month;
    probe.tm_mday = 15;
    probe.tm_hour = 12;
    const time_t when = timegm(&probe);
    struct tm local {};
    localtime_r(&when, &local);
    return local;
}

// The zone rules taken within the scopes that are open: TZ's text when they were taken (a text
// longer than the record is never kept, so its rules are taken at each call).
struct ZoneRules {
    std::mutex mutex;
    int scopes = 0;
    bool kept = false; // rules taken within the open scopes
    bool unset = false;
    char text[256] = {};
};

ZoneRules& Zone() {
    static ZoneRules zone;
    return zone;
}

// tzset(), unless a scope keeps the rules that TZ still names.
void ApplyZoneRules() {
    ZoneRules& zone = Zone();
    const std::lock_guard lock(zone.mutex);
    const char* tz = std::getenv("TZ");
    if (zone.kept && (tz == nullptr ? zone.unset : !zone.unset && std::strcmp(tz, zone.text) == 0))
        return;
    tzset();
    zone.kept = false;
    if (zone.scopes == 0)
        return;
    const size_t length = tz == nullptr ? 0 : std::strlen(tz);
    if (length >= sizeof zone.text)
        return;
    zone.unset = tz == nullptr;
    if (tz != nullptr)
        std::memcpy(zone.text, tz, length + 1);
    zone.kept = true;
}

} // namespace

ZoneRulesScope::ZoneRulesScope() {
    const std::lock_guard lock(Zone().mutex);
    ++Zone().scopes;
}

ZoneRulesScope::~ZoneRulesScope() {
    const std::lock_guard lock(Zone().mutex);
    if (--Zone().scopes == 0)
        Zone().kept = false;
}

void GetLocalTime(SYSTEMTIME* time) {
    ApplyZoneRules();
    struct timespec now {};
    struct tm tm {};
    if (!Now(now) || localtime_r(&now.tv_sec, &tm) == nullptr) {
        *time = {};
        return;
    }
    FromTm(tm, now.tv_nsec, time);
}

void GetSystemTime(SYSTEMTIME* time) {
    struct timespec now {};
    struct tm tm {};
    if (!Now(now) || gmtime_r(&now.tv_sec, &tm) == nullptr) {
        *time = {};
        return;
    }
    FromTm(tm, now.tv_nsec, time);
}

void SetSystemClockForTests(int64_t seconds) {
    testClock.store(seconds, std::memory_order_relaxed);
}

// The standard and daylight offsets are found by probing the rules in mid-January and mid-July of
// the current year: one of them falls into daylight time in either hemisphere when the zone has
// it this year. A zone whose rules once had daylight time but no longer do counts as having none.
DWORD GetTimeZoneInformation(TIME_ZONE_INFORMATION* zone) {
    ApplyZoneRules();
    struct timespec clock {};
    Now(clock); // a clock that cannot be read gives 1970's zone; the date then fails the mail
    const time_t nowSeconds = clock.tv_sec;
    struct tm now {};
    localtime_r(&nowSeconds, &now);
    const struct tm probes[] = {ZoneAt(now.tm_year, 0), ZoneAt(now.tm_year, 6)};

    bool haveStandard = false;
    bool haveDaylight = false;
    long standardOffset = 0; // seconds east of UTC
    long daylightOffset = 0;
    for (const struct tm& probe : probes) {
        if (probe.tm_isdst > 0) {
            haveDaylight = true;
            daylightOffset = probe.tm_gmtoff;
        } else {
            haveStandard = true;
            standardOffset = probe.tm_gmtoff;
        }
    }
    if (!haveStandard)
        standardOffset = -timezone; // daylight time all year: the rules still name the standard
    zone->Bias = static_cast<LONG>(-standardOffset / 60);
    zone->StandardBias = 0;
    zone->DaylightBias =
        haveDaylight ? static_cast<LONG>(-(daylightOffset - standardOffset) / 60) : 0;
    if (!haveDaylight)
        return TIME_ZONE_ID_UNKNOWN;
    return now.tm_isdst > 0 ? TIME_ZONE_ID_DAYLIGHT : TIME_ZONE_ID_STANDARD;
}

void Sleep(DWORD milliseconds) {
    struct timespec remaining {};
    remaining.tv_sec = static_cast<time_t>(milliseconds / 1000);
    remaining.tv_nsec = static_cast<long>(milliseconds % 1000) * 1000000L;
    while (nanosleep(&remaining, &remaining) != 0 && errno == EINTR) {
    }
}

namespace {
std::atomic<uint64_t> tickOffset{0}; // what tests have moved the clock forward by
} // namespace

uint64_t GetTickCount64() {
    struct timespec now {};
    clock_gettime(CLOCK_MONOTONIC, &now);
    return static_cast<uint64_t>(now.tv_sec) * 1000u +
           static_cast<uint64_t>(now.tv_nsec) / 1000000u +
           tickOffset.load(std::memory_order_relaxed);
}

void AdvanceTickCount64(uint64_t milliseconds) {
    tickOffset.fetch_add(milliseconds, std::memory_order_relaxed);
}

} // namespace platform
