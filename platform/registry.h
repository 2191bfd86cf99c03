// The registry: HKEY_LOCAL_MACHINE keys and 32-bit values.
//
// On the host the registry is the REGEDIT4-style text file "\registry.reg" on the device root
// (file.h): sections such as "[HKEY_LOCAL_MACHINE\DebugZones]", and in them value lines such as
// "Quorvat"=dword:00000011 (hexadecimal). Blank lines, ';' comments and the "REGEDIT4" line are
// passed over. Key and value names compare without regard to ASCII case, as the platform's do.
// Only dword values are kept; a value line of another type (a string, hex: data) or a malformed
// one is passed over, so the value reads as absent. When a value or a key appears twice, the
// later line wins, as when the file is imported. The file is read when a key is opened; the open
// key holds a copy of its values. Only a regular file of at most 1 MiB is read: anything else (a
// folder, a device node, a named pipe, a larger file) is as if there were no file, at once.
#pragma once

#include "platform/types.h"

namespace platform {

using HKEY = intptr_t;
inline constexpr HKEY HKEY_LOCAL_MACHINE = 0x80000002;

inline constexpr LONG REG_OK = 0;          // ERROR_SUCCESS
inline constexpr LONG REG_MORE_DATA = 234; // ERROR_MORE_DATA

// Opens `subKey` (e.g. u"DebugZones", or u"A\\B") under `root`. REG_OK, or an error code:
// ERROR_FILE_NOT_FOUND for a missing file or key, ERROR_INVALID_PARAMETER for another root or a
// null argument, ERROR_TOO_MANY_OPEN_FILES when every key slot is taken. *key is 0 on failure.
LONG RegOpenKeyEx(HKEY root, const WCHAR* subKey, HKEY* key);
// Reads the value `name`: *size holds the room of `data` in bytes on entry and the value's size on
// return. A dword value is 4 bytes. REG_OK, ERROR_FILE_NOT_FOUND when absent, REG_MORE_DATA when
// `data` is too small (nothing is written then), ERROR_INVALID_HANDLE for a key that is not open.
// A null `data` only reports the size.
LONG RegQueryValueEx(HKEY key, const WCHAR* name, void* data, DWORD* size);
// REG_OK, or ERROR_INVALID_HANDLE for a key that is not open.
LONG RegCloseKey(HKEY key);

} // namespace platform
