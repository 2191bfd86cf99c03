#include "platform/tracelib.h"

namespace platform {

bool DbgInitEx(const char*, DWORD, DWORD, const char*) {
    return true;
}
int dprintf(const char*, ...) {
    return 0;
}
int ConsolePrint(const char*, ...) {
    return 0;
}

} // namespace platform
