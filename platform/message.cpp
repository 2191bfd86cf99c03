#include "platform/message.h"
#include "platform/error.h"

namespace platform {

DWORD FormatMessage(DWORD, DWORD, WCHAR** text) {
    *text = nullptr;
    SetLastError(ERROR_MR_MID_NOT_FOUND);
    return 0;
}
void LocalFree(void* memory) {
    delete[] static_cast<WCHAR*>(memory);
}

} // namespace platform
