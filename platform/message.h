// The system's message texts for error codes.
#pragma once

#include "platform/types.h"

namespace platform {

inline constexpr DWORD LANG_USER_DEFAULT = 0x400;

// Looks up the system's text for `code` and allocates a zero-terminated wide copy of it in
// *text, to be released with LocalFree. The text ends with "\r\n", as system texts do. Returns its
// length in characters, or 0 when there is none (*text null, last error ERROR_MR_MID_NOT_FOUND).
// Covers the file, device and socket codes that this library can meet.
DWORD FormatMessage(DWORD code, DWORD languageId, WCHAR** text);
void LocalFree(void* memory);

} // namespace platform
