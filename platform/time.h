// Clock, time zone and sleeping.
#pragma once

#include "platform/types.h"

namespace platform {

struct SYSTEMTIME {
    WORD wYear;
    WORD wMonth;     // 1 = January
    WORD wDayOfWeek; // 0 = Sunday
    WORD wDay;
    WORD wHour;
    WORD wMinute;
    WORD wSecond;
    WORD wMilliseconds;
};

// UTC = local time + bias, all in minutes.
struct TIME_ZONE_INFORMATION {
    LONG Bias;
    LONG StandardBias;
    LONG DaylightBias;
};

inline constexpr DWORD TIME_ZONE_ID_UNKNOWN = 0;
inline constexpr DWORD TIME_ZONE_ID_STANDARD = 1;
inline constexpr DWORD TIME_ZONE_ID_DAYLIGHT = 2;

// Local time after the host's TZ rules (TZ is re-read at every call, so a test may set it; see
// ZoneRulesScope for the rules themselves).
// Both give all zeros (wYear 0) when the host's clock cannot be read: where time_t is 32-bit,
// from 2038-01-19 03:14:08 UTC on.
void GetLocalTime(SYSTEMTIME* time);
// System time in UTC.
void GetSystemTime(SYSTEMTIME* time);
// For tests: GetLocalTime, GetSystemTime and GetTimeZoneInformation read `seconds` since
// 1970-01-01 UTC instead of the host's clock (which cannot be set), 0 the host's clock again. A
// time that this build's time_t cannot hold reads as a clock that cannot be read.
void SetSystemClockForTests(int64_t seconds);
// The zone of the host's TZ rules: Bias is the standard offset, StandardBias 0, DaylightBias the
// difference of daylight time (as a rule -60). Returns TIME_ZONE_ID_DAYLIGHT when daylight time is
// in effect now, TIME_ZONE_ID_STANDARD when the zone has daylight time but not now, and
// TIME_ZONE_ID_UNKNOWN when it has none.
DWORD GetTimeZoneInformation(TIME_ZONE_INFORMATION* zone);

// Out of any scope, each call that depends on the zone takes the host's rules afresh: TZ, and
// without TZ the host's zone file, which costs a look at that file each time. While a scope is
// open (scopes nest; any thread's count), the rules once taken are kept as long as TZ says the
// same: a change of TZ still counts at the next call, a change of the host's zone file from the
// next call after the outermost scope. For a call that dates many mails.
class ZoneRulesScope {
  public:
    ZoneRulesScope();
    ~ZoneRulesScope();
    ZoneRulesScope(const ZoneRulesScope&) = delete;
    ZoneRulesScope& operator=(const ZoneRulesScope&) = delete;
};

void Sleep(DWORD milliseconds);

// A monotonic millisecond clock, for measuring pauses and bounding waits.
uint64_t GetTickCount64();
// For tests: moves the clock of GetTickCount64 forward by `milliseconds`, so that a bound of
// seconds is reached without waiting for it. Sleep still waits in real time.
void AdvanceTickCount64(uint64_t milliseconds);

} // namespace platform
