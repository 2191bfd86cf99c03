// Stand-in of the device's debug-message library, and the console.
#pragma once

#include "platform/types.h"

namespace platform {

// Initialises the debug output. Kept for the call; the host writes every line the same way.
bool DbgInitEx(const char* prefix, DWORD styleHigh, DWORD styleLow, const char* options);

// Formats with the platform's narrow syntax (wide.h; the library passes "%ls" and one wide line)
// and writes the result, as UTF-8, to standard error in one write.
int dprintf(const char* format, ...);

// The console print: the same formatting, written to standard output in one write.
int ConsolePrint(const char* format, ...);

} // namespace platform
