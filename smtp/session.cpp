// The SMTP connection: session state, send and receive primitives, reply classes.
#include "smtp/session.h"

SmtpSessionRecord SmtpSession;

uint32_t WaitMilliseconds(Wait) {
    return 0;
}

bool WSA_Startup() {
    return false;
}

bool SMTP_Connect(const char*) {
    return false;
}

bool send2smtp(const char*, int32_t, Wait, bool) {
    return false;
}

bool send2smtpSecret(const char*, int32_t) {
    return false;
}

bool readfromsmtp(char*, Wait) {
    return false;
}

int responseclass(const char*) {
    return -1;
}

void SMTP_CloseConnection() {}
