#include "platform/toolhelp.h"

namespace platform {

DWORD GetCurrentProcessId() {
    return 0;
}
HANDLE CreateToolhelp32Snapshot(DWORD, DWORD) {
    return INVALID_HANDLE_VALUE;
}
bool Process32First(HANDLE, PROCESSENTRY32*) {
    return false;
}
bool Process32Next(HANDLE, PROCESSENTRY32*) {
    return false;
}
bool Module32First(HANDLE, MODULEENTRY32*) {
    return false;
}
bool Module32Next(HANDLE, MODULEENTRY32*) {
    return false;
}
bool CloseToolhelp32Snapshot(HANDLE) {
    return false;
}

} // namespace platform
