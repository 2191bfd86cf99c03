// Stand-in of the device manager until it is built: no device exists.
#include "platform/device_open.h"
#include "platform/error.h"

namespace platform {

DeviceContext OpenDevice(const WCHAR*, DWORD) {
    SetLastError(ERROR_FILE_NOT_FOUND);
    return 0;
}

bool DeviceRead(DeviceContext, void*, DWORD, DWORD* done) {
    if (done != nullptr)
        *done = 0;
    SetLastError(ERROR_INVALID_HANDLE);
    return false;
}

bool DeviceWrite(DeviceContext, const void*, DWORD, DWORD* done) {
    if (done != nullptr)
        *done = 0;
    SetLastError(ERROR_INVALID_HANDLE);
    return false;
}

bool DeviceClose(DeviceContext) {
    SetLastError(ERROR_INVALID_HANDLE);
    return false;
}

} // namespace platform
