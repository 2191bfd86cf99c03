// The envelope of a mail: MAIL FROM and one RCPT TO per recipient.
#include "smtp/phases.h"

bool SMTP_SendEnvelope(MAIL_CONTENT*) {
    return false;
}
