// The device manager: stream device drivers, opened by device name ("SQL0:") through CreateFile.
//
// A driver library is known by name; the platform knows "DbEngine.dll" (the database driver, in
// dbengine.h), and tests may add their own with AddDriverLibrary. RegisterDevice loads the named
// library's driver, calls its Init with the context value and, when Init succeeds, makes the
// device "<prefix><index>:" available to CreateFile for the life of the process. Reads and writes
// on a device handle go to the driver's Read and Write.
//
// A known library lives in a host shared object of its own, loaded on its first registration
// and kept for the life of the process, as the device loads a driver's library when the driver is
// registered: a process that registers no device loads none of them (nor what they link, such as
// SQLite). The shared object is looked for beside the module that holds the device manager (the
// shared library, or the program that links it statically), then by the host loader's own search
// (the program's run path, LD_LIBRARY_PATH, the system's folders).
#pragma once

#include "platform/types.h"

#include <cstddef>
#include <span>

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

// What a driver library loaded from a host file calls in the platform: the system services a
// driver uses, handed to it by the device manager, so that the library links nothing of the
// platform and shares its last error and its device root.
struct DriverServices {
    void (*SetLastError)(DWORD code);
    DWORD (*ErrorFromErrno)(int err);
    // The host path of a device path into `out` of `size` bytes, zero-terminated; false when it
    // does not fit.
    bool (*HostPath)(const WCHAR* name, char* out, std::size_t size);
};

// The one function a driver library file exports, under the name DRIVER_ENTRY_NAME: the
// driver's entry points, given the services. Called once, when the file is loaded.
using DriverEntry = const StreamDriver* (*)(const DriverServices* services);
inline constexpr const char* DRIVER_ENTRY_NAME = "StreamDriverEntry";

// Makes a driver library known under `library` (e.g. u"TestDrv.dll"). A later call with the same
// name replaces it.
void AddDriverLibrary(const WCHAR* library, const StreamDriver* driver);

// Makes a driver library known under `library` that is loaded from the host file `file` on its
// first registration, as "DbEngine.dll" is (for tests). `file` must live as long as the process.
void AddDriverLibraryFile(const WCHAR* library, const char* file);

// Registers and starts the device. Returns a non-zero handle of the registration, or 0 with the
// last error set: ERROR_FILE_NOT_FOUND when the library is unknown, ERROR_MOD_NOT_FOUND when its
// file cannot be loaded, ERROR_PROC_NOT_FOUND when the file has no driver entry,
// ERROR_INVALID_PARAMETER for a prefix that is not three ASCII letters or an index above 9,
// ERROR_FILE_EXISTS when the device name is taken, and the driver's own error (ERROR_DEV_NOT_EXIST
// when it set none) when Init fails.
HANDLE RegisterDevice(const WCHAR* prefix, DWORD index, const WCHAR* library, DWORD context);

// Why the last load of a known library's host file failed, for the caller's failure line:
// "<file> not found in <folder>, <folder>..." with every folder searched in order, "<path> does
// not load: <the loader's reason> (searched <folder>...)" for the first file found that the host's
// loader refused, or "<file> has no entry StreamDriverEntry". Written into `out`, zero-terminated
// and cut to fit; empty when the library is unknown, already loaded, or never failed to load.
// A report holds every folder of a host's usual search with room to spare.
inline constexpr std::size_t DRIVER_LOAD_REPORT_MAX = 640;
void DriverLoadReport(const WCHAR* library, std::span<char> out);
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
