// The calling thread's last error code, and the mapping of host errno values to it.
#include "platform/error.h"

#include <array>
#include <cerrno>
#include <utility>

namespace platform {

namespace {

thread_local DWORD lastError = ERROR_SUCCESS;

// Host errno values that the platform layer meets, with the code a caller of the device's file
// functions would see for the same situation.
constexpr std::array<std::pair<int, DWORD>, 15> kErrnoCodes{{
    {ENOENT, ERROR_FILE_NOT_FOUND},
    {ENOTDIR, ERROR_PATH_NOT_FOUND},
    {EACCES, ERROR_ACCESS_DENIED},
    {EPERM, ERROR_ACCESS_DENIED},
    {EROFS, ERROR_ACCESS_DENIED},
    {EISDIR, ERROR_ACCESS_DENIED}, // the device refuses to open a folder as a file
    {EBADF, ERROR_INVALID_HANDLE},
    {ENOMEM, ERROR_NOT_ENOUGH_MEMORY},
    {EEXIST, ERROR_FILE_EXISTS},
    {EINVAL, ERROR_INVALID_PARAMETER},
    {ENOSPC, ERROR_DISK_FULL},
    {EFBIG, ERROR_DISK_FULL},
    {ENAMETOOLONG, ERROR_FILENAME_EXCED_RANGE},
    {EMFILE, ERROR_TOO_MANY_OPEN_FILES},
    {ENFILE, ERROR_TOO_MANY_OPEN_FILES},
}};

} // namespace

DWORD GetLastError() {
    return lastError;
}

void SetLastError(DWORD code) {
    lastError = code;
}

DWORD ErrorFromErrno(int err) {
    for (const auto& [host, code] : kErrnoCodes)
        if (host == err)
            return code;
    return ERROR_GEN_FAILURE;
}

} // namespace platform
