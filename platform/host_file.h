// Regular files of the host, for the platform's file layer and its settings reader.
#pragma once

#include "platform/types.h"

#include <cstddef>
#include <string>
#include <sys/stat.h>

namespace platform {

// Opens the host file `path` with the open(2) `flags` (O_CLOEXEC, O_NOCTTY added; mode 0666 for a
// file that O_CREAT makes). Only a regular file is kept: the device's files are files only, so a
// folder, a device node or a named pipe is refused with ERROR_ACCESS_DENIED (an endless device such
// as /dev/zero would make an endless read), and the open never waits for a pipe's writer. The
// descriptor, or -1 with the platform's error code in `error`. It is opened O_NONBLOCK, which
// changes nothing for a regular file: its reads and writes wait for the disk all the same.
int OpenRegularHostFile(const char* path, int flags, DWORD& error);

// The same, with the file's status as the open found it in `status` (its identity, size and
// times), so that the caller need not ask again.
int OpenRegularHostFile(const char* path, int flags, DWORD& error, struct stat& status);

// Whether the regular host file `path` opens for reading as above (it is closed again); the open's
// code in `error` when it does not.
bool OpensAsRegularHostFile(const char* path, DWORD& error);

// Reads the whole regular host file `path` (opened as above) into `content`, when it holds at
// most `max` bytes. False with `content` empty and the platform's error code in `error`:
// the open's codes, ERROR_FILE_TOO_LARGE above `max` or when the file grew while it was read,
// or the read's code. One block of the file's own size is allocated.
bool ReadRegularHostFile(const char* path, size_t max, std::string& content, DWORD& error);

} // namespace platform
