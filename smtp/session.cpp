// The process-wide session and the start of each mail on it.
#include "smtp/session.h"

SmtpSessionRecord SmtpSession;

static_assert(MAIL_DATA_STAGE_SIZE <= INT32_MAX, "a stage is sent in one send2smtp call");

void BeginMail(SmtpSessionRecord& session) {
    SmtpMailState& mail = session.Mail;
    BeginDataSink(mail.Data, session.Connection, session.MailStage);
    mail.Composed = Message{.attachment = &session.Attachment};
    session.Attachment.file = platform::INVALID_HANDLE_VALUE;
    // The logon's facts stay for every mail of the session; ConnectSession begins them.
    static_cast<TransactionFacts&>(mail.Outcome) = TransactionFacts{};
    mail.QuitAllowed = false;
    mail.Recipients = 0;
}

bool ConnectSession(SmtpSessionRecord& session, const SmtpLogon& logon) {
    session.Mail.Outcome = SessionFacts{};
    BeginMail(session);
    session.Connection.Protocol = logon.Protocol;
    const uint16_t port = logon.Port != 0 ? logon.Port : SMTP_PORT;
    return OpenConnection(session.Connection, logon.Server, port, logon.TimeoutSeconds,
                          &session.Mail.Outcome);
}

bool StartSessionTls(SmtpSessionRecord& session, const SmtpLogon& logon) {
    const TlsChecks checks{logon.CaFile, logon.Verify};
    return StartTlsOn(session.Connection, logon.Server, checks, &session.Mail.Outcome);
}

void CloseSession(SmtpSessionRecord& session) {
    CloseConnection(session.Connection);
}
