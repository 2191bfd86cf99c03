#include "platform/registry.h"
#include "platform/error.h"

namespace platform {

LONG RegOpenKeyEx(HKEY, const WCHAR*, HKEY* key) {
    *key = 0;
    return ERROR_FILE_NOT_FOUND;
}
LONG RegQueryValueEx(HKEY, const WCHAR*, void*, DWORD*) {
    return ERROR_FILE_NOT_FOUND;
}
LONG RegCloseKey(HKEY) {
    return ERROR_INVALID_HANDLE;
}

} // namespace platform
