// Basic types of the device platform, as the library sees them.
#pragma once

#include <cstdint>

namespace platform {

using WCHAR = char16_t; // the platform's 16-bit wide character
using DWORD = uint32_t;
using WORD = uint16_t;
using LONG = int32_t;

// A handle of an open file, device or snapshot. 0 is never a valid handle.
using HANDLE = intptr_t;
inline constexpr HANDLE INVALID_HANDLE_VALUE = -1;

// A module (the library itself or the program) as the loader knows it: its base address.
using HMODULE = uintptr_t;

} // namespace platform
