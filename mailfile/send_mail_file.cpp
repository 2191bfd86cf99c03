// SMTP_SendMail for a stored mail file.
#include "api/mail_content.h"

bool SMTP_SendMail(unsigned short*, bool) { return false; }
