// The process-wide session and the start of each mail on it.
#include "smtp/session.h"

SmtpSessionRecord SmtpSession;

namespace {

// The DATA sink's flush: a send of mail data on the connection, marked when more follows.
bool SendMailData(void* connection, std::string_view bytes, bool more) {
    static_assert(MAIL_DATA_STAGE_SIZE <= INT32_MAX, "a stage is sent in one send2smtp call");
    return send2smtp(*static_cast<SmtpConnection*>(connection), bytes.data(),
                     static_cast<int32_t>(bytes.size()), Wait::DataBlock, more);
}

} // namespace

void BeginMail(SmtpSessionRecord& session) {
    SmtpMailState& mail = session.Mail;
    mail.Data = MailSink{.stage = session.MailStage,
                         .flush = SendMailData,
                         .context = &session.Connection,
                         .dotStuffing = true};
    SinkBegin(mail.Data);
    mail.Composed = Message{.attachment = &session.Attachment};
    session.Attachment.file = platform::INVALID_HANDLE_VALUE;
    mail.Outcome = MailOutcome{};
    mail.QuitAllowed = false;
}

bool ConnectSession(SmtpSessionRecord& session, const SmtpLogon& logon) {
    BeginMail(session);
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
