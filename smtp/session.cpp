// The process-wide session and the start of each mail on it.
#include "smtp/session.h"

SmtpSessionRecord SmtpSession;

void SMTP_BeginMail(SmtpSessionRecord& session) {
    SmtpMailState& mail = session.Mail;
    mail.MailData = MailDataState{};
    mail.DateText[0] = '\0';
    mail.AttachmentFile = platform::INVALID_HANDLE_VALUE;
    mail.Outcome = MailOutcome{};
}

bool SMTP_Connect(SmtpSessionRecord& session, const MailSettingsRecord& settings,
                  const char* server) {
    SMTP_BeginMail(session);
    const uint16_t port = settings.PORT != 0 ? settings.PORT : SMTP_PORT;
    return OpenConnection(session.Connection, server, port, settings.TIMEOUT,
                          &session.Mail.Outcome);
}

bool SMTP_StartTls(SmtpSessionRecord& session, const MailSettingsRecord& settings,
                   const char* server) {
    const TlsChecks checks{settings.TLS_CA_FILE, settings.TLS_VERIFY};
    return StartTlsOn(session.Connection, server, checks, &session.Mail.Outcome);
}

void SMTP_CloseConnection(SmtpSessionRecord& session) {
    CloseConnection(session.Connection);
}
