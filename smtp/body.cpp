// The body of a mail: plain, or multipart with the HTML copy and the attachment; the verdict.
#include "smtp/phases.h"

bool SMTP_SendBody(MAIL_CONTENT*) {
    return false;
}
