// Trace output: the trace settings, TraceMsg and TraceSysError.
#include "diag/trace.h"
#include "platform/error.h"
#include "platform/message.h"
#include "platform/tracelib.h"
#include "platform/wide.h"

#include <array>
#include <cstdarg>
#include <span>

using platform::DWORD;
using platform::WCHAR;

// Constant-initialised: the load hook fills these before any dynamic initialiser of the library
// may have run, and every line written before it must still see the defaults.
constinit platform::DBGPARAM ZoneTable = {
    u"", // the module name, written at load
    {u"Default", u"Init", u"Thread", u"Extra", u"Error", u"Sock", u"Pipe", u"n/a", u"Dump1",
     u"Dump2", u"Dump3", u"n/a", u"n/a", u"n/a", u"n/a", u"n/a"},
    ZONE_ERROR,
};
constinit DWORD TraceStyle = 0x12; // prefix on, no console copy, 0x02 for the debug library
constinit WCHAR TracePrefix[TRACE_PREFIX_MAX + 1] = {};

namespace {

// The trace output is linked only together with the load hook that fills its settings.
[[gnu::used]] const bool* const keepLoadHook = &platform::LoadHookLinked;

// A line is built in 1024 characters on the stack, of which the debug library takes at most
// TRACE_LINE_MAX (1021) and the terminator: the last slots are never written.
constexpr size_t kLineBuffer = 1024;
// TraceSysError composes the context text and the system's text in a buffer of the same size,
// terminator included; TraceMsg then cuts it to the line's limit.
constexpr size_t kSysErrorBuffer = 1024;

// Keeps the caller's last error code across a trace call: a caller that reports a failure and
// then looks at GetLastError() again must find the code of its own failure, not that of the
// message look-up or the output.
class LastErrorKeeper {
  public:
    LastErrorKeeper() : saved_(platform::GetLastError()) {}
    ~LastErrorKeeper() { platform::SetLastError(saved_); }
    LastErrorKeeper(const LastErrorKeeper&) = delete;
    LastErrorKeeper& operator=(const LastErrorKeeper&) = delete;

  private:
    DWORD saved_;
};

void WriteLine(const WCHAR* format, va_list args) {
    std::array<WCHAR, kLineBuffer> line{};
    size_t used = 0;
    if ((TraceStyle & TRACE_STYLE_PREFIX) != 0) {
        while (used < TRACE_PREFIX_MAX && TracePrefix[used] != 0) {
            line[used] = TracePrefix[used];
            ++used;
        }
    }
    // Room for TRACE_LINE_MAX - used characters and the terminator: prefix and message together
    // hold at most TRACE_LINE_MAX characters; a longer message is cut there.
    platform::FormatWideV(std::span(line).subspan(used, TRACE_LINE_MAX + 1 - used), format, args);
    // The line is handed over as a value, never as a format, so a '%' in it reaches the output.
    platform::dprintf("%ls", line.data());
    if ((TraceStyle & TRACE_STYLE_CONSOLE) != 0)
        platform::ConsolePrint("%ls", line.data());
}

} // namespace

void TraceMsg(const WCHAR* format, ...) {
    const LastErrorKeeper keep;
    va_list args;
    va_start(args, format);
    WriteLine(format, args);
    va_end(args);
}

void TraceSysError(DWORD code, const WCHAR* format, ...) {
    const LastErrorKeeper keep;
    std::array<WCHAR, kSysErrorBuffer> text{};
    va_list args;
    va_start(args, format);
    const size_t used = platform::FormatWideV(text, format, args);
    va_end(args);
    const std::span<WCHAR> rest = std::span(text).subspan(used);

    WCHAR* systemText = nullptr;
    const DWORD length = platform::FormatMessage(code, platform::LANG_USER_DEFAULT, &systemText);
    // The decimal fields show the code as a signed number, so a code with the high bit set (a
    // failure HRESULT) appears negative there.
    const int signedCode = static_cast<int>(code);
    if (length != 0 && systemText != nullptr) {
        // Codes with one of the three highest bits set are HRESULT-like and read better in hex.
        if (code < 0x20000000)
            platform::FormatWide(rest, u":%5d -> %s", signedCode, systemText);
        else
            platform::FormatWide(rest, u":%08X -> %s", code, systemText);
    } else {
        const DWORD lookupError = platform::GetLastError();
        if (lookupError == platform::ERROR_MR_MID_NOT_FOUND)
            platform::FormatWide(rest, u":%5d=%08lX (The system cannot find message text.)\n",
                                 signedCode, code);
        else
            platform::FormatWide(rest, u":%5d=%08lX (FormatMessage()=%5d)\n", signedCode, code,
                                 static_cast<int>(lookupError));
    }
    TraceError(u"%ls", text.data());
    if (systemText != nullptr)
        platform::LocalFree(systemText);
}
