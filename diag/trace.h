// Trace output: debug zones, the trace settings and the two trace functions.
#pragma once

#include "platform/module.h"
#include "platform/types.h"

inline constexpr platform::DWORD ZONE_DEFAULT = 0x0001; // progress lines
inline constexpr platform::DWORD ZONE_ERROR = 0x0010;   // failure lines

inline constexpr platform::DWORD TRACE_STYLE_CONSOLE = 0x08; // also print on the console
inline constexpr platform::DWORD TRACE_STYLE_PREFIX = 0x10;  // begin every line with TracePrefix

// The module's zone record, registered with the system at load; its ulZoneMask is the ZoneMask.
extern platform::DBGPARAM ZoneTable;
// Style bits; 0x12 by default.
extern platform::DWORD TraceStyle;
// "module(process): ", at most 32 characters and the terminator; empty by default.
inline constexpr int TRACE_PREFIX_MAX = 32;
extern platform::WCHAR TracePrefix[TRACE_PREFIX_MAX + 1];

// The zone mask is read at every test, so a change while the library is loaded takes effect at
// the next line. The caller tests the zone before it formats anything.
inline platform::DWORD& ZoneMask() {
    return ZoneTable.ulZoneMask;
}
inline bool ZoneOn(platform::DWORD zone) {
    return (ZoneTable.ulZoneMask & zone) != 0;
}

// Formats one line (wide format, platform syntax) behind the prefix, at most TRACE_LINE_MAX
// characters in all, and writes it to the debug output (and the console when the style asks).
// Tests no zone.
inline constexpr int TRACE_LINE_MAX = 1021;
void TraceMsg(const platform::WCHAR* format, ...);

// TraceMsg behind a zone test: the zone is tested before anything is formatted, so a line that
// is off costs one test of a word. Failure lines go to zone "Error", progress lines to "Default".
template <typename... Args> void TraceError(const platform::WCHAR* format, Args... args) {
    if (ZoneOn(ZONE_ERROR))
        TraceMsg(format, args...);
}
template <typename... Args> void TraceProgress(const platform::WCHAR* format, Args... args) {
    if (ZoneOn(ZONE_DEFAULT))
        TraceMsg(format, args...);
}

// Writes the context text `format` followed by the system's text for `code`, when zone "Error"
// is on: ":%5d -> text" for a code below 0x20000000, ":%08X -> text" above, and the code in
// decimal and hex with the look-up's failure when the system has no text. Both functions leave
// the calling thread's last error code as they found it.
void TraceSysError(platform::DWORD code, const platform::WCHAR* format, ...);

// The set-up done when a process loads the library: prefix, zone mask and style from the
// registry, zone registration, debug library start. Cannot fail and traces nothing.
void InitDiagnostics(platform::HMODULE module);
