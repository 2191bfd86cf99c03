// The send pipeline: the string and record overloads of SMTP_SendMail, SMTP_SendInfoMail, and the
// variant that tells what decided the send.
#include "api/mail_content.h"
#include "api/mail_internal.h"

#include "diag/trace.h"
#include "settings/mail_settings.h"
#include "smtp/phases.h"
#include "smtp/session.h"

#include <cstring>

namespace {

// The phases after the logon, in order. Each sets the mail's status when it fails.
using MailPhase = bool (*)(MAIL_CONTENT*);
constexpr MailPhase MAIL_PHASES[] = {SMTP_SendEnvelope, SMTP_SendHeader, SMTP_SendBody};

// Copies the reply that decided the mail, when one did, from the session into `outcome`.
void TakeDecidingReply(MailOutcome& outcome) {
    if (!SmtpSession.Mail.ReplyDecided)
        return;
    const char* reply = SmtpSession.ReplyBuffer;
    const size_t length = strnlen(reply, REPLY_TEXT_MAX);
    const size_t kept = length < MAIL_REPLY_TEXT_MAX ? length : MAIL_REPLY_TEXT_MAX;
    std::memcpy(outcome.Reply, reply, kept);
    outcome.Reply[kept] = '\0';
    outcome.ReplyCut = kept < length;
    outcome.ReplyCode = ReplyCodeOf(reply);
}

// What the logon left of a connect that failed: the error, where it went, or that the server's
// name gave no address; and of a TLS handshake that failed, its reason.
void TakeConnectFailure(MailOutcome& outcome) {
    const SmtpMailState& mail = SmtpSession.Mail;
    static_assert(sizeof outcome.ConnectAddress == sizeof mail.ConnectAddress, "the whole text");
    static_assert(sizeof outcome.Server == sizeof MailSettings.MAILSERVER_IP_ADDRESS, "the value");
    outcome.ConnectError = mail.ConnectError;
    std::memcpy(outcome.ConnectAddress, mail.ConnectAddress, sizeof outcome.ConnectAddress);
    outcome.ConnectPort = mail.ConnectPort;
    outcome.HostNotFound = mail.HostNotFound;
    std::memcpy(outcome.Server, MailSettings.MAILSERVER_IP_ADDRESS, sizeof outcome.Server);
    static_assert(sizeof outcome.TlsFailure == sizeof mail.TlsFailure, "the whole text");
    std::memcpy(outcome.TlsFailure, mail.TlsFailure, sizeof outcome.TlsFailure);
}

// The logon, the phases and the logoff of one mail with the settings loaded; `outcome` receives
// the deciding reply and the connect's error (its Sent and Status are the caller's).
bool SendLoadedMail(MAIL_CONTENT* mail, MailOutcome& outcome) {
    mail->Status = MAILSTAT_NONE;

    if (!SMTP_Logon(MailSettings.MAILSERVER_IP_ADDRESS)) {
        TraceError(u"SendInfoMail(): Error: Could not login to SMTP server!\n");
        SMTP_CloseConnection();
        mail->Status = MAILSTAT_LOGON_FAILED;
        TakeConnectFailure(outcome);
        TakeDecidingReply(outcome);
        return false;
    }
    // After a failed phase the connection ends without QUIT: a mail whose data had begun is then
    // never terminated, so the server discards it (RFC 5321, 4.1.1.4).
    for (const MailPhase phase : MAIL_PHASES) {
        if (!phase(mail)) {
            SMTP_CloseConnection();
            TakeDecidingReply(outcome);
            return false;
        }
    }
    // Before QUIT, whose reply takes the buffer: the verdict on the whole mail.
    MailOutcome verdict;
    TakeDecidingReply(verdict);
    const bool loggedOff = SMTP_Logoff(); // closes the connection either way
    // The server has taken the mail, whatever became of QUIT: the mail was sent, so its row is
    // written. The log entry sees the record as it stands here (Status still 0); its result
    // changes nothing of the outcome.
    SMTP_Log2v5Log(*mail);
    if (!loggedOff) {
        mail->Status = MAILSTAT_LOGOFF_FAILED;
        return false;
    }
    std::memcpy(outcome.Reply, verdict.Reply, sizeof outcome.Reply);
    outcome.ReplyCode = verdict.ReplyCode;
    outcome.ReplyCut = verdict.ReplyCut;
    mail->Status = MAILSTAT_SENT;
    return true;
}

bool LoadAndSend(MAIL_CONTENT* mail, MailOutcome& outcome) {
    if (!ReadIniSettings(mail->SettingsFileName)) {
        mail->Status = MAILSTAT_SETTINGS_ERROR;
        TraceError(u"SendMail(): Error: There are errors in the file %hs\n",
                   mail->SettingsFileName);
        return false;
    }
    return SendLoadedMail(mail, outcome);
}

// Runs `send` with a fresh outcome and hands it to the caller when the caller asked for it.
template <typename Send> bool WithOutcome(MAIL_CONTENT* mail, MailOutcome* wanted, Send send) {
    MailOutcome outcome;
    if (mail != nullptr)
        outcome.Sent = send(mail, outcome);
    outcome.Status = mail != nullptr ? mail->Status : MAILSTAT_NONE;
    if (wanted != nullptr)
        *wanted = outcome;
    return outcome.Sent;
}

} // namespace

bool SMTP_SendMail(const char* SettingsFileName, const char* Sender, const char* Recipient,
                   const char* Subject, const char* Body, const char* AtFileName,
                   const char* /*AtFileContent: not part of a mail sent at once*/, int AtFileType) {
    MAIL_CONTENT mail = SMTP_BuildMail({
        .SettingsFileName = MailStringOf(SettingsFileName),
        .Sender = MailStringOf(Sender),
        .Recipient = MailStringOf(Recipient),
        .Subject = MailStringOf(Subject),
        .Body = MailStringOf(Body),
        .AtFileName = MailStringOf(AtFileName),
        .AtFileType = AtFileType,
    });
    return SMTP_SendMail(&mail);
}

bool SMTP_SendMail(MAIL_CONTENT* mail) {
    return SMTP_SendMailWithOutcome(mail, nullptr);
}

bool SMTP_SendMailWithOutcome(MAIL_CONTENT* mail, MailOutcome* outcome) {
    return WithOutcome(mail, outcome, LoadAndSend);
}

bool SMTP_SendInfoMail(MAIL_CONTENT* mail) {
    return WithOutcome(mail, nullptr, SendLoadedMail);
}
