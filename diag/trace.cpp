// Trace output: the trace settings, TraceMsg and TraceSysError.
#include "diag/trace.h"

platform::DBGPARAM ZoneTable = {};
platform::DWORD TraceStyle = 0x12;
platform::WCHAR TracePrefix[TRACE_PREFIX_MAX + 1] = {};

void TraceMsg(const platform::WCHAR*, ...) {}

void TraceSysError(platform::DWORD, const platform::WCHAR*, ...) {}
