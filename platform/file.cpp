#include "platform/file.h"
#include "platform/device_open.h"
#include "platform/error.h"

namespace platform {

HANDLE CreateFile(const WCHAR*, DWORD, DWORD, DWORD, DWORD) {
    SetLastError(ERROR_NOT_SUPPORTED);
    return INVALID_HANDLE_VALUE;
}
bool ReadFile(HANDLE, void*, DWORD, DWORD* done) {
    if (done)
        *done = 0;
    SetLastError(ERROR_INVALID_HANDLE);
    return false;
}
bool WriteFile(HANDLE, const void*, DWORD, DWORD* done) {
    if (done)
        *done = 0;
    SetLastError(ERROR_INVALID_HANDLE);
    return false;
}
DWORD GetFileSize(HANDLE) {
    SetLastError(ERROR_INVALID_HANDLE);
    return INVALID_FILE_SIZE;
}
bool CloseHandle(HANDLE) {
    SetLastError(ERROR_INVALID_HANDLE);
    return false;
}
bool DeleteFile(const WCHAR*) {
    SetLastError(ERROR_NOT_SUPPORTED);
    return false;
}
std::string HostPath(const WCHAR*) {
    return {};
}
bool IsDeviceName(const WCHAR*) {
    return false;
}

} // namespace platform
