// The registry: HKEY_LOCAL_MACHINE keys and 32-bit values.
//
// On the host the registry is the REGEDIT4-style text file "\registry.reg" on the device root
// (file.h): sections such as "[HKEY_LOCAL_MACHINE\DebugZones]", and in them value lines such as
// "Quorvat"=dword:00000011. Blank lines, ';' comments and the "REGEDIT4" line are passed over.
// The file is read when a key is opened.
#pragma once

#include "platform/types.h"

namespace platform {

using HKEY = intptr_t;
inline constexpr HKEY HKEY_LOCAL_MACHINE = 0x80000002;

inline constexpr LONG REG_OK = 0; // ERROR_SUCCESS

// Opens `subKey` under `root`. REG_OK, or an error code (ERROR_FILE_NOT_FOUND for a missing file
// or key).
LONG RegOpenKeyEx(HKEY root, const WCHAR* subKey, HKEY* key);
// Reads the value `name`: *size holds the room of `data` in bytes on entry and the value's size on
// return. A dword value is 4 bytes. REG_OK, ERROR_FILE_NOT_FOUND when absent, or
// ERROR_MORE_DATA (234) when `data` is too small (nothing is written then).
LONG RegQueryValueEx(HKEY key, const WCHAR* name, void* data, DWORD* size);
LONG RegCloseKey(HKEY key);

} // namespace platform
