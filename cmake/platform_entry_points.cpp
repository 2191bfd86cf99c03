// For the link check of the platform layer alone (smtpmail_platform_linkcheck): the one function
// that the platform calls above itself, the module-load handler that diag/setup.cpp defines, as
// the host's loader calls a module's entry point. Never part of the library.
#include "platform/module.h"

bool DllMain(platform::HMODULE, platform::DWORD, void*) {
    return true;
}
