// The set-up done when a process loads the library.
#include "diag/trace.h"

void InitDiagnostics(platform::HMODULE) {}

bool DllMain(platform::HMODULE, platform::DWORD, void*) {
    return true;
}
