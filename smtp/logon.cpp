// Logon and logoff of the SMTP dialogue.
#include "smtp/phases.h"

bool SMTP_Logon(const char*) {
    return false;
}

bool SMTP_Logoff() {
    return false;
}
