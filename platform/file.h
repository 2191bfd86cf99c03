// Files and devices, by wide path.
//
// A path that begins with '\' names a file under the device's root folder: on the host that root
// is the folder in the environment variable SMTPMAIL_ROOT (default "/"), read at every call, and
// every '\' becomes '/'. Any other path is a host path as given. A name of the form "XXXn:" (three
// letters, a digit, a colon) names a stream device registered with RegisterDevice (device.h).
#pragma once

#include "platform/types.h"

#include <cstddef>
#include <span>
#include <string>

namespace platform {

inline constexpr DWORD GENERIC_READ = 0x80000000;
inline constexpr DWORD GENERIC_WRITE = 0x40000000;
inline constexpr DWORD FILE_SHARE_NONE = 0;
inline constexpr DWORD CREATE_NEW = 1;    // fails with ERROR_FILE_EXISTS when the file exists
inline constexpr DWORD OPEN_EXISTING = 3; // fails with ERROR_FILE_NOT_FOUND when it does not
inline constexpr DWORD FILE_ATTRIBUTE_NORMAL = 0x80;
inline constexpr DWORD FILE_ATTRIBUTE_DIRECTORY = 0x10;
inline constexpr DWORD FILE_ATTRIBUTE_DEVICE = 0x40; // a device node, a named pipe or a socket
inline constexpr DWORD INVALID_FILE_ATTRIBUTES = 0xFFFFFFFF;
inline constexpr DWORD FILE_BEGIN = 0; // SetFilePointer: from the start of the file
inline constexpr DWORD INVALID_SET_FILE_POINTER = 0xFFFFFFFF;

inline constexpr DWORD INVALID_FILE_SIZE = 0xFFFFFFFF;

// Files and devices open at once in a process; one more open fails with
// ERROR_TOO_MANY_OPEN_FILES. The table is fixed: opening, using and closing a handle takes no heap.
inline constexpr size_t MAX_OPEN_HANDLES = 256;
// The host path of a file, its terminator included; a longer one fails with
// ERROR_FILENAME_EXCED_RANGE (the host's own limit, PATH_MAX).
inline constexpr size_t HOST_PATH_SIZE = 4096;

// Opens or creates a file or opens a device. Only share mode FILE_SHARE_NONE is supported: while
// a handle is open, every other open of the same file fails with ERROR_SHARING_VIOLATION, in this
// process and in others. Returns INVALID_HANDLE_VALUE on failure, with the last error set:
// ERROR_FILE_NOT_FOUND, ERROR_PATH_NOT_FOUND (a folder on the way is missing or is a file),
// ERROR_FILE_EXISTS (CREATE_NEW), ERROR_SHARING_VIOLATION, ERROR_ACCESS_DENIED (also for a
// folder), ERROR_INVALID_PARAMETER (another share mode or creation disposition),
// ERROR_FILENAME_EXCED_RANGE (a host path beyond HOST_PATH_SIZE), ERROR_TOO_MANY_OPEN_FILES.
HANDLE CreateFile(const WCHAR* name, DWORD access, DWORD share, DWORD creation, DWORD attributes);

// One read or write of at most `count` bytes; `done` receives the count transferred. A read at the
// end of a file succeeds with 0 bytes. False on failure, with the last error set.
bool ReadFile(HANDLE file, void* buffer, DWORD count, DWORD* done);
bool WriteFile(HANDLE file, const void* buffer, DWORD count, DWORD* done);

// Moves the position of an open file to `distance` bytes from its start (FILE_BEGIN, the one
// method taken; `high` must be null): the new position, or INVALID_SET_FILE_POINTER with the last
// error (ERROR_INVALID_HANDLE for a handle that is not an open file, ERROR_INVALID_PARAMETER for a
// negative distance, a `high` or another method).
DWORD SetFilePointer(HANDLE file, LONG distance, LONG* high, DWORD method);

// The size of an open file in bytes, with the last error cleared; INVALID_FILE_SIZE (with the last
// error) on failure, or with ERROR_FILE_TOO_LARGE when the size does not fit 32 bits.
DWORD GetFileSize(HANDLE file);

// Writes what the file's handle has written through to the storage medium, so that it survives a
// loss of power once this returns true. False with the last error set (ERROR_INVALID_HANDLE for a
// handle that is not an open file).
bool FlushFileBuffers(HANDLE file);

// False with ERROR_INVALID_HANDLE for a handle that is not open (handles are never reused).
bool CloseHandle(HANDLE handle);
// Deletes a file. A file that is open is not deleted (ERROR_SHARING_VIOLATION), nor is a folder
// (ERROR_ACCESS_DENIED).
bool DeleteFile(const WCHAR* name);
// Deletes the file `name` that the open handle `file` holds, while the handle still holds it, so
// that no other opener can come in between (a writer removes the file it could not finish). Only
// when `name` still names the handle's file: false with ERROR_FILE_NOT_FOUND when it names
// another file or none, ERROR_INVALID_HANDLE when `file` is not an open file. The handle stays
// open and must still be closed.
bool DeleteOpenFile(HANDLE file, const WCHAR* name);

// The size of the regular file `name` in bytes, without opening it (the attributes' size); false
// with the last error when it cannot be looked at (as GetFileAttributes), is no regular file
// (ERROR_ACCESS_DENIED), or is larger than 32 bits (ERROR_FILE_TOO_LARGE).
bool GetFileSizeByName(const WCHAR* name, DWORD* size);

// For tests: counts the opens (CreateFile, successful or not) of the file named exactly `name`
// from now on, until the next start; while none is asked for, an open pays one atomic load.
void StartOpenCount(const WCHAR* name);
size_t OpenCount();
void StopOpenCount();

// What `name` is, without opening it: FILE_ATTRIBUTE_NORMAL for a regular file,
// FILE_ATTRIBUTE_DIRECTORY for a folder, FILE_ATTRIBUTE_DEVICE for anything else; or
// INVALID_FILE_ATTRIBUTES with the last error (ERROR_FILE_NOT_FOUND, ERROR_PATH_NOT_FOUND,
// ERROR_FILENAME_EXCED_RANGE, ERROR_ACCESS_DENIED) when it cannot be looked at.
DWORD GetFileAttributes(const WCHAR* name);

// The host path that a device path names (see above), into `out`: false when it does not fit.
bool HostPath(const WCHAR* name, std::span<char> out);
// The same as a string, of any length; for tests and tools.
std::string HostPath(const WCHAR* name);

} // namespace platform
