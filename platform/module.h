// The library's module: its handle, the load notification and its debug zones.
#pragma once

#include "platform/types.h"

namespace platform {

inline constexpr DWORD DLL_PROCESS_DETACH = 0;
inline constexpr DWORD DLL_PROCESS_ATTACH = 1;
inline constexpr DWORD DLL_THREAD_ATTACH = 2;
inline constexpr DWORD DLL_THREAD_DETACH = 3;

// The handle of the module that holds the library's code (the shared library, or the program
// that links the library statically).
HMODULE GetLibraryModule();

// The debug-zone record that a module registers: its name, sixteen zone names and the mask.
struct DBGPARAM {
    WCHAR lpszName[32];
    WCHAR rglpszZones[16][32];
    DWORD ulZoneMask;
};

// Registers a module's zone record. The record must live as long as the process; the mask is read
// in place, so a change of it takes effect at once. A second registration for the same module
// replaces the first. False only for a null record or when sixteen modules are registered.
bool RegisterDbgZones(HMODULE module, DBGPARAM* zones);
// The record registered for `module`, or null (for tools and tests that change the mask).
DBGPARAM* RegisteredDbgZones(HMODULE module);

// Defined beside the load hook. The trace output refers to it, so that a program that links the
// library statically and writes trace lines links the load hook too (a static link takes only the
// objects that something refers to).
extern const bool LoadHookLinked;

} // namespace platform

// The library's module-load handler, defined by the diagnostics. The platform calls it once per
// process, with DLL_PROCESS_ATTACH and the handle of GetLibraryModule(), while the library is
// being loaded (before main() for a program that links it). True for every reason.
bool DllMain(platform::HMODULE module, platform::DWORD reason, void* reserved);
