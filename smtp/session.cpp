// The process-wide session and the start of each mail on it.
#include "smtp/session.h"

#include <cstdio>

// Holds the one session record and readies it for each mail. ConnectSession clears the bound
// facts, runs BeginMail and then opens the connection, on which StartSessionTls and CloseSession
// act later. BeginMail leaves the mail unchunked; ChunkMailData, which must come after it, turns
// the sink's flushes into BDAT chunks through SendMailChunk and SendChunk.
SmtpSessionRecord SmtpSession;

static_assert(MAIL_DATA_STAGE_SIZE <= INT32_MAX, "a stage is sent in one send2smtp call");

namespace {

// The BDAT sink's flush: one chunk, the last of the mail when nothing more follows.
bool SendMailChunk(void* context, std::string_view bytes, bool more) {
    auto& session = *static_cast<SmtpSessionRecord*>(context);
    // A flush with nothing behind it is the mail's end, so `more` false becomes LAST.
    if (!SendChunk(session.Connection, bytes, !more, more))
        return false;
    // Counted only once the whole chunk is sent: one reply is then owed, to be read later.
    ++session.Mail.ChunkReplies;
    return true;
}

} // namespace

bool SendChunk(SmtpConnection& connection, std::string_view bytes, bool last, bool more) {
    // A full stage as last chunk gives "BDAT 262144 LAST" and its line end, 18 characters.
    char line[32];
    const int length =
        std::snprintf(line, sizeof line, "BDAT %zu%s\r\n", bytes.size(), last ? " LAST" : "");
    if (bytes.empty()) // "BDAT 0 LAST": the command alone ends the mail
        return send2smtp(connection, line, length, Wait::DataBlock, more);
    // The command is always marked as followed by more, since its bytes come next; if its send
    // fails, they are not sent.
    return send2smtp(connection, line, length, Wait::DataBlock, true) &&
           send2smtp(connection, bytes.data(), static_cast<int32_t>(bytes.size()), Wait::DataBlock,
                     more);
}

void ChunkMailData(SmtpSessionRecord& session) {
    SmtpMailState& mail = session.Mail;
    mail.Chunked = true;
    mail.ChunkReplies = 0;
    mail.Data.flush = SendMailChunk;
    mail.Data.context = &session;
    // BDAT announces an exact byte count, so a doubled dot would stay in the mail as delivered.
    mail.Data.dotStuffing = false;
}

void BeginMail(SmtpSessionRecord& session) {
    SmtpMailState& mail = session.Mail;
    BeginDataSink(mail.Data, session.Connection, session.MailStage);
    mail.Composed = Message{.attachment = &session.Attachment};
    session.Attachment.file = platform::INVALID_HANDLE_VALUE;
    // The logon's facts stay for every mail of the session; ConnectSession begins them.
    if (mail.Outcome != nullptr)
        static_cast<TransactionFacts&>(*mail.Outcome) = TransactionFacts{};
    mail.QuitAllowed = false;
    mail.Chunked = false;
    mail.ChunkReplies = 0;
    mail.Recipients = 0;
}

bool ConnectSession(SmtpSessionRecord& session, const SmtpLogon& logon) {
    if (session.Mail.Outcome != nullptr)
        *session.Mail.Outcome = SessionFacts{};
    BeginMail(session);
    session.Connection.Protocol = logon.Protocol;
    const uint16_t port = logon.Port != 0 ? logon.Port : SMTP_PORT;
    return OpenConnection(session.Connection, logon.Server, port, logon.TimeoutSeconds,
                          session.Mail.Outcome);
}

bool StartSessionTls(SmtpSessionRecord& session, const SmtpLogon& logon) {
    const TlsChecks checks{logon.CaFile, logon.Verify};
    return StartTlsOn(session.Connection, logon.Server, checks, session.Mail.Outcome);
}

void CloseSession(SmtpSessionRecord& session) {
    CloseConnection(session.Connection);
}
