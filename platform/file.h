// Files and devices, by wide path.
//
// A path that begins with '\' names a file under the device's root folder: on the host that root
// is the folder in the environment variable SMTPMAIL_ROOT (default "/"), read at every call, and
// every '\' becomes '/'. Any other path is a host path as given. A name of the form "XXXn:" (three
// letters, a digit, a colon) names a stream device registered with RegisterDevice (device.h).
#pragma once

#include "platform/types.h"

#include <cstddef>
#include <cstdint>
#include <optional>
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
// CreateFile's `attributes` may add this flag: a name that is itself a symbolic link is not
// followed, and the open fails with ERROR_STOPPED_ON_SYMLINK (a link among the folders on the way
// is followed as always).
inline constexpr DWORD FILE_FLAG_NO_SYMBOLIC_LINK = 0x00200000;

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
// ERROR_FILENAME_EXCED_RANGE (a host path beyond HOST_PATH_SIZE), ERROR_TOO_MANY_OPEN_FILES,
// ERROR_STOPPED_ON_SYMLINK (FILE_FLAG_NO_SYMBOLIC_LINK).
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
// error) on failure. Without `sizeHigh` a size that does not fit 32 bits fails with
// ERROR_FILE_TOO_LARGE; with it, the call returns the low 32 bits of any size and puts the high
// ones there (as on the device, a low part of INVALID_FILE_SIZE is a size when the last error is
// cleared).
DWORD GetFileSize(HANDLE file, DWORD* sizeHigh = nullptr);

// The whole size of an open file, from GetFileSize's two parts; nothing on failure, with the last
// error set.
std::optional<uint64_t> FileSize64(HANDLE file);

// What an open file is: its identity (the file system and the file's number on it: two handles
// of one file give the same two numbers, another file never both), the names it has and who may
// read it.
struct FILE_INFORMATION {
    uint64_t Volume = 0;
    uint64_t Index = 0;
    DWORD NumberOfLinks = 0;    // its names (hard links); 0 once it was deleted while still open
    bool OthersMayRead = false; // users other than its owner may read it
    uint64_t Size = 0;          // its size in bytes when it was looked at
};
// False with the last error set (ERROR_INVALID_HANDLE for a handle that is not an open file).
bool GetFileInformationByHandle(HANDLE file, FILE_INFORMATION* info);

// Writes what the file's handle has written through to the storage medium, so that it survives a
// loss of power once this returns true. False with the last error set (ERROR_INVALID_HANDLE for a
// handle that is not an open file).
bool FlushFileBuffers(HANDLE file);

// False with ERROR_INVALID_HANDLE for a handle that is not open (handles are never reused).
bool CloseHandle(HANDLE handle);
// Deletes a file. A file that is open is not deleted (ERROR_SHARING_VIOLATION), nor is a folder
// (ERROR_ACCESS_DENIED).
bool DeleteFile(const WCHAR* name);
// Deletes the file that the open handle `file` holds, opened by the name `name`, while the handle
// still holds it, so that no other opener can come in between (a sender deletes the mail it sent,
// a writer the file it could not finish). The file is deleted by its identity, never by its name
// alone: where `name` no longer leads to it (it was renamed while held), it goes at the name it
// has now, and a file that another program put in the place of `name` is left as it is. True
// only when the file is left without any name. False, with nothing deleted, with
// ERROR_FILE_NOT_FOUND when the file has no name any more or none that leads to it,
// ERROR_ACCESS_DENIED when it has more than one name (hard links: deleting one would leave the
// file), ERROR_INVALID_HANDLE when `file` is not an open file; a name made for it meanwhile,
// which keeps it after its own was deleted, gives ERROR_ACCESS_DENIED too. The handle stays open
// and must still be closed.
bool DeleteOpenFile(HANDLE file, const WCHAR* name);

// Gives the file `from` the new name `to` in the same folder, never replacing a file of that name
// (ERROR_FILE_EXISTS), and writes the folder through to the storage medium, so that the new name
// survives a loss of power once this returns true. A file held open keeps its handle and its
// lock. False with the last error set: the file keeps its old name, except when only the
// folder's write-through failed (the file then has its new name).
bool MoveFile(const WCHAR* from, const WCHAR* to);

// For tests: a record of the deletions of files by DeleteFile and DeleteOpenFile, each with the
// file's identity (as GetFileInformationByHandle gives it) and whether a handle of this process
// held the file at the moment of its deletion. Off until StartDeleteRecord(), which clears it;
// while off a deletion pays one atomic load for it. A fixed array: recording allocates nothing.
struct DeleteRecordEntry {
    uint64_t Volume = 0;
    uint64_t Index = 0;
    bool Held = false;
};
inline constexpr size_t DELETE_RECORD_MAX = 64;
void StartDeleteRecord();
// Stops recording; what was kept (at most DELETE_RECORD_MAX deletions) is copied into `out`, and
// the count of deletions recorded is returned.
size_t StopDeleteRecord(std::span<DeleteRecordEntry> out);

// The size of the regular file `name` in bytes, 64-bit, without opening it (the attributes' size);
// false with the last error when it cannot be looked at (as GetFileAttributes) or is no regular
// file (ERROR_ACCESS_DENIED).
bool GetFileSizeByName(const WCHAR* name, uint64_t* size);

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
