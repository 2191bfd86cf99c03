// The process-wide session and the start of each mail on it.
#include "smtp/session.h"

#include "settings/mail_settings.h"

SmtpSessionRecord SmtpSession;

void SMTP_BeginMail(SmtpSessionRecord& session) {
    SmtpMailState& mail = session.Mail;
    mail.MailData = MailDataState{};
    mail.DateText[0] = '\0';
    mail.AttachmentFile = platform::INVALID_HANDLE_VALUE;
    mail.Outcome = MailOutcome{};
}

bool SMTP_Connect(const char* server) {
    SMTP_BeginMail(SmtpSession);
    const uint16_t port = MailSettings.PORT != 0 ? MailSettings.PORT : SMTP_PORT;
    return OpenConnection(SmtpSession.Connection, server, port, &SmtpSession.Mail.Outcome);
}

bool SMTP_StartTls(const char* server) {
    return StartTlsOn(SmtpSession.Connection, server, &SmtpSession.Mail.Outcome);
}

void SMTP_CloseConnection() {
    CloseConnection(SmtpSession.Connection);
}
