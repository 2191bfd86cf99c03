// The writer of mail data.
#include "smtp/mail_data.h"

void MailDataBegin() {}

bool MailDataPut(std::string_view) {
    return false;
}

bool MailDataFlush() {
    return false;
}

bool MailDataEnd() {
    return false;
}
