// SMTP_WriteMailFile: stores a mail as a new mail file.
#include "api/mail_content.h"

bool SMTP_WriteMailFile(unsigned short*, const char*, const char*, const char*, const char*,
                        const char*, const char*, const char*, int) {
    return false;
}
