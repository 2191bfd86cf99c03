// The library's extras for the smtpmail command (api/mail_internal.h).
#include "api/mail_internal.h"

#include "smtp/progress.h"

void SMTP_SetSendProgress(SendProgressFn callback, void* context) {
    SendProgress = {callback, context};
}
