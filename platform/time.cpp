#include "platform/time.h"

namespace platform {

void GetLocalTime(SYSTEMTIME* time) {
    *time = {};
}
void GetSystemTime(SYSTEMTIME* time) {
    *time = {};
}
DWORD GetTimeZoneInformation(TIME_ZONE_INFORMATION* zone) {
    *zone = {};
    return TIME_ZONE_ID_UNKNOWN;
}
void Sleep(DWORD) {}
uint64_t GetTickCount64() {
    return 0;
}

} // namespace platform
