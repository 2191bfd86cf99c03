// Stand-in of the device's debug-message library, and the console.
#pragma once

#include "platform/types.h"

#include <cstddef>

namespace platform {

// Initialises the debug output. Kept for the call; the host writes every line the same way.
bool DbgInitEx(const char* prefix, DWORD styleHigh, DWORD styleLow, const char* options);

// Where the trace lines go instead of standard error while one is set: a program that decides
// later whether to show them (the smtpmail command keeps a mail's lines and shows them only when
// the mail is not sent). The sink is called with one whole line (UTF-8, not zero-terminated),
// from whichever thread wrote it, one call at a time. nullptr: standard error again.
using TraceSink = void (*)(void* context, const char* line, size_t length);
void SetTraceSink(TraceSink sink, void* context);

// Formats with the platform's narrow syntax (wide.h; the library passes "%ls" and one wide line)
// and writes the result, as UTF-8, to standard error in one write (or hands it to the sink).
int dprintf(const char* format, ...);

// The console print: the same formatting, written to standard output in one write.
int ConsolePrint(const char* format, ...);

} // namespace platform
