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

// Registers and starts the device. Returns a non-zero handle of the registration, or 0 with the
// last error set: ERROR_FILE_NOT_FOUND when the library is unknown, ERROR_INVALID_PARAMETER for a
// prefix that is not three ASCII letters or an index above 9, ERROR_FILE_EXISTS when the device
// name is taken, and the driver's own error (ERROR_DEV_NOT_EXIST when it set none) when Init fails.
HANDLE RegisterDevice(const WCHAR* prefix, DWORD index, const WCHAR* library, DWORD context);
// For tests: closes every open device context, calls each driver's Deinit and removes every
// registered device. Handles of the file layer that still name a device then fail.
void ResetDevices();
// How many times CreateFile has tried to open a device name (OpenDevice calls), for tests.
int DeviceOpenAttempts();

// A critical section: a lock that the same thread may take again. Initialise before use and
// delete only when no thread holds it.
struct CRITICAL_SECTION {
    alignas(16) unsigned char storage[64];
};
void InitializeCriticalSection(CRITICAL_SECTION* section);
void EnterCriticalSection(CRITICAL_SECTION* section);
// Takes the lock when it is free (or already held by the calling thread); false at once otherwise.
bool TryEnterCriticalSection(CRITICAL_SECTION* section);
void LeaveCriticalSection(CRITICAL_SECTION* section);
void DeleteCriticalSection(CRITICAL_SECTION* section);

} // namespace platform
