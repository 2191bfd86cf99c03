// SMTP_WriteMailFile: stores a mail as a mail file.
#include "api/mail_content.h"

bool SMTP_WriteMailFile(unsigned short* /*FileName*/, const char* /*SettingsFileName*/,
                        const char* /*Sender*/, const char* /*Recipient*/, const char* /*Subject*/,
                        const char* /*Body*/, const char* /*AtFileName*/,
                        const char* /*AtFileContent*/, int /*AtFileType*/) {
    return false;
}
