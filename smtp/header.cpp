// DATA and the header block of a mail.
#include "smtp/phases.h"

bool SMTP_SendHeader(MAIL_CONTENT*) {
    return false;
}
