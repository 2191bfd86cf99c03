// The library's extras for the smtpmail command (api/mail_internal.h): the progress hook, the
// trace zones and the two path conversions, so that the command needs neither the diagnostics nor
// the platform layer.
#include "api/mail_internal.h"

#include "diag/trace.h"
#include "platform/file.h"
#include "platform/wide.h"
#include "smtp/progress.h"

void SMTP_SetSendProgress(SendProgressFn callback, void* context) {
    SendProgress = {callback, context};
}

void SetCommandTraceZones(bool progress, bool quiet) {
    if (progress)
        ZoneMask() |= ZONE_DEFAULT;
    if (quiet)
        ZoneMask() &= ~ZONE_ERROR;
}

std::u16string CommandWidePath(const char* path) {
    return platform::FromUtf8(path);
}

std::string CommandHostPath(const char* path) {
    const std::u16string wide = platform::FromUtf8(path);
    return platform::HostPath(wide.c_str());
}
