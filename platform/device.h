// The device manager: stream device drivers, opened by device name ("SQL0:") through CreateFile.
//
// A driver library is known by name; the platform knows "DbEngine.dll" (the database driver, in
// dbengine.h), and tests may add their own with AddDriverLibrary. RegisterDevice loads the named
// library's driver, calls its Init with the context value and, when Init succeeds, makes the
// device "<prefix><index>:" available to CreateFile for the life of the process. Reads and writes
// on a device handle go to the driver's Read and Write.
#pragma once

#include "platform/types.h"

namespace platform {

// The entry points of a stream driver. Init returns a device context, 0 when the device cannot
// come up. Open returns an open context, 0 on failure. Read and Write return the count
// transferred, or DWORD(-1) on failure.
struct StreamDriver {
    DWORD (*Init)(DWORD context);
    bool (*Deinit)(DWORD device);
    DWORD (*Open)(DWORD device, DWORD access, DWORD share);
    bool (*Close)(DWORD open);
    DWORD (*Read)(DWORD open, void* buffer, DWORD count);
    DWORD (*Write)(DWORD open, const void* buffer, DWORD count);
};

// Makes a driver library known under `library` (e.g. u"TestDrv.dll"). A later call with the same
// name replaces it.
void AddDriverLibrary(const WCHAR* library, const StreamDriver* driver);

// Registers and starts the device. Returns a non-zero handle of the registration, or 0 when the
// library is unknown, Init fails or the device name is taken (with the last error set).
HANDLE RegisterDevice(const WCHAR* prefix, DWORD index, const WCHAR* library, DWORD context);
// For tests: removes every registered device.
void ResetDevices();
// How many times CreateFile has tried to open a device name, for tests.
int DeviceOpenAttempts();

// A critical section: a lock that the same thread may take again.
struct CRITICAL_SECTION {
    alignas(16) unsigned char storage[64];
};
void InitializeCriticalSection(CRITICAL_SECTION* section);
void EnterCriticalSection(CRITICAL_SECTION* section);
void LeaveCriticalSection(CRITICAL_SECTION* section);
void DeleteCriticalSection(CRITICAL_SECTION* section);

} // namespace platform
