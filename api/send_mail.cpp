// The send pipeline: the string and record overloads of SMTP_SendMail and SMTP_SendInfoMail.
#include "api/mail_content.h"

bool SMTP_SendMail(const char*, const char*, const char*, const char*, const char*, const char*,
                   const char*, int) {
    return false;
}

bool SMTP_SendMail(MAIL_CONTENT*) {
    return false;
}

bool SMTP_SendInfoMail(MAIL_CONTENT*) {
    return false;
}
