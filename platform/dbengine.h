// The database stream driver, known to the device manager as the library "DbEngine.dll" and
// built as a shared object of its own, DBENGINE_LIBRARY_FILE, which alone links SQLite: the device
// manager loads it when the driver is first registered (device.h), so a process that never logs
// maps no SQLite.
//
// Init opens the SQLite database "\PermStore\DbEngine.db" on the device root (creating the file
// when it is missing, never its folder) and creates the table v5Log (TIME, CLIENT, TEXT, all
// TEXT) when it is missing; it returns 0 when the database cannot be opened or the table not made,
// so the device does not come up.
//
// Each Write is one request record: a 16-byte header (Reserved, Param1, Param2, State, Flags,
// Spare) followed by the statement text, without a terminating zero. The text must be exactly
// one SQL statement; trailing statements are refused. The write queues one response per result
// row, whose text is the row's values as text separated by '|' (NULL as empty), and then a last
// response with DB_RESPONSE_LAST set in Flags whose text is "OK" or the database's error message.
// Each Read hands out the oldest queued response: 16 bytes of header and its text, at most
// DB_RECORD_MAX bytes in all; a read with nothing queued fails with ERROR_HANDLE_EOF. A write
// drops what the previous request left unread: one open carries one exchange at a time.
#pragma once

#include "platform/device.h"

namespace platform {

inline constexpr DWORD DB_HEADER_SIZE = 16;
// A record in either direction is at most this long: the client's record buffer.
inline constexpr DWORD DB_RECORD_MAX = 512;
inline constexpr DWORD DB_FLAGS_OFFSET = 13;
inline constexpr unsigned char DB_RESPONSE_LAST = 0x80;
// A statement that yields more rows than this answers with the first ones and a last response
// that says the rest were dropped, so a careless SELECT cannot fill the memory.
inline constexpr DWORD DB_MAX_ROWS = 1000;

// The host file of the driver library, found beside libsmtpmail.so.
inline constexpr const char* DBENGINE_LIBRARY_FILE = "libsmtpmail_dbengine.so";

} // namespace platform
