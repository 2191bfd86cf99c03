// SMTP_SendMail(FileName, DeleteAtFile): sends a stored mail file.
#include "api/mail_content.h"

bool SMTP_SendMail(unsigned short* /*FileName*/, bool /*DeleteAtFile*/) {
    return false;
}
