// The activity log: one row per mail sent.
#include "api/mail_content.h"

bool SMTP_Log2v5Log(MAIL_CONTENT) {
    return true;
}
