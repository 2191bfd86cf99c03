// The send pipeline: the string and record overloads of SMTP_SendMail, SMTP_SendInfoMail, and the
// variant that tells what decided the send.
#include "api/mail_drain.h"
#include "api/mail_internal.h"
#include <smtpmail/mail_content.h>

#include "diag/mail_call.h"
#include "diag/trace.h"
#include "settings/mail_settings.h"
#include "smtp/exchange.h"
#include "smtp/phases.h"
#include "smtp/session.h"

#include <cstring>
#include <new>
#include <string_view>

namespace {

using platform::WCHAR;

// The line of an exception caught in the pipeline, by its kind.
void TraceCaught(const WCHAR* where) {
    try {
        throw;
    } catch (const std::bad_alloc&) {
        TraceError(u"%ls: Error: Out of memory; the mail is not sent!\n", where);
    } catch (...) {
        TraceError(u"%ls: Error: Unexpected failure; the mail is not sent!\n", where);
    }
}

// What the mail's phases found out (the session's outcome of the mail). The caller's Sent and
// Status are set after.
void TakeOutcome(MailOutcome& outcome) {
    outcome = SmtpSession.Mail.Outcome;
    outcome.ClearTextLogin = SmtpSession.Connection.ClearTextLogin;
    outcome.TlsUnverified = SmtpSession.Connection.TlsUnverified;
}

// A failed logon's outcome also names the server as the settings gave it.
void TakeLogonOutcome(MailOutcome& outcome) {
    TakeOutcome(outcome);
    static_assert(sizeof outcome.Server == sizeof MailSettings.MAILSERVER_IP_ADDRESS, "the value");
    std::memcpy(outcome.Server, MailSettings.MAILSERVER_IP_ADDRESS, sizeof outcome.Server);
    static_assert(sizeof outcome.CaFile == sizeof MailSettings.TLS_CA_FILE, "the whole value");
    std::memcpy(outcome.CaFile, MailSettings.TLS_CA_FILE, sizeof outcome.CaFile);
}

// What failed the settings' load.
void TakeSettingsProblem(MailOutcome& outcome) {
    const SettingsProblemRecord& problem = SettingsProblem;
    if (problem.Key == nullptr)
        return;
    const std::string_view key = problem.Key;
    outcome.SettingsKey[key.copy(outcome.SettingsKey, sizeof outcome.SettingsKey - 1)] = '\0';
    outcome.SettingsKeyMissing = problem.Missing;
    static_assert(sizeof outcome.SettingsValue == sizeof problem.Value, "the whole value");
    std::memcpy(outcome.SettingsValue, problem.Value, sizeof outcome.SettingsValue);
    outcome.SettingsAccepted = problem.Accepted;
    outcome.SettingsTooLong = problem.TooLong;
    outcome.SettingsLines[0] = problem.Lines[0];
    outcome.SettingsLines[1] = problem.Lines[1];
}

// After QUIT got no reply (status 18) no reply decided the status.
void ForgetDecidingReply(MailOutcome& outcome) {
    outcome.Reply[0] = '\0';
    outcome.ReplyCode = 0;
    outcome.Enhanced[0] = '\0';
    outcome.ReplyCut = false;
}

// The logon, the phases and the logoff of one mail with the settings loaded; `outcome` receives
// the deciding reply and the connect's error (its Sent and Status are the caller's). `thrown` is
// kept at the status that an exception would leave at each point.
bool RunLoadedMail(MAIL_CONTENT* mail, MailOutcome& outcome, MailStatus& thrown) {
    mail->Status = MAILSTAT_NONE;
    // An address that no command may carry fails the mail before any connection.
    if (!CheckEnvelope(mail))
        return false;

    thrown = MAILSTAT_LOGON_FAILED;
    if (!Logon(SmtpSession, MailSettings, MailSettings.MAILSERVER_IP_ADDRESS)) {
        TraceError(u"SendInfoMail(): Error: Could not login to SMTP server!\n");
        EndAfterFailure(SmtpSession);
        mail->Status = MAILSTAT_LOGON_FAILED;
        TakeLogonOutcome(outcome);
        return false;
    }
    // After a failed phase the connection ends with QUIT only after a refusal that left the
    // server waiting for a command; otherwise without: a mail whose data had begun is then never
    // terminated, so the server discards it (RFC 5321, 4.1.1.4).
    if (!SendMailTransaction(SmtpSession, MailSettings, mail, thrown)) {
        EndAfterFailure(SmtpSession);
        TakeOutcome(outcome);
        return false;
    }
    thrown = MAILSTAT_LOGOFF_FAILED;            // the server has the mail from here on
    const bool loggedOff = Logoff(SmtpSession); // closes the connection either way
    TakeOutcome(outcome);
    // The server has taken the mail, whatever became of QUIT: the mail was sent, so its row is
    // written. The log entry sees the record as it stands here (Status still 0); its result
    // changes nothing of the outcome, and it throws nothing (it is an export of its own).
    SMTP_Log2v5Log(*mail);
    if (!loggedOff) {
        ForgetDecidingReply(outcome);
        mail->Status = MAILSTAT_LOGOFF_FAILED;
        return false;
    }
    mail->Status = MAILSTAT_SENT;
    return true;
}

bool SendLoadedMail(MAIL_CONTENT* mail, MailOutcome& outcome) {
    MailStatus thrown = MAILSTAT_LOGON_FAILED;
    try {
        return RunLoadedMail(mail, outcome, thrown);
    } catch (...) {
        TraceCaught(u"SendInfoMail()");
        CloseSession(SmtpSession); // without QUIT: a mail begun is never terminated
        mail->Status = thrown;
        return false;
    }
}

// The send with the settings of the last load, which must have succeeded: a refused load leaves
// the record as far as it got, with another file's server or this file's password in it.
bool SendInfoMail(MAIL_CONTENT* mail, MailOutcome& outcome) {
    if (!MailSettings.LOADED) {
        mail->Status = MAILSTAT_SETTINGS_ERROR;
        TraceError(u"SendInfoMail(): Error: No settings are loaded (the last load failed, or none "
                   u"ran); the mail is not sent!\n");
        return false;
    }
    return SendLoadedMail(mail, outcome);
}

// The settings load; an exception from below fails it like settings that cannot be read.
bool LoadSettings(const char* settingsFileName) {
    try {
        return ReadIniSettings(settingsFileName);
    } catch (...) {
        TraceCaught(u"SendMail()");
        return false;
    }
}

bool LoadAndSend(MAIL_CONTENT* mail, MailOutcome& outcome) {
    if (!LoadSettings(mail->SettingsFileName)) {
        mail->Status = MAILSTAT_SETTINGS_ERROR;
        TraceError(u"SendMail(): Error: There are errors in the file %hs\n",
                   mail->SettingsFileName);
        TakeSettingsProblem(outcome);
        return false;
    }
    return SendLoadedMail(mail, outcome);
}

// Whether a session made with the settings `a` serves a mail of the settings `b`: every value
// that the logon reads is the same.
bool SameLogon(const MailSettingsRecord& a, const MailSettingsRecord& b) {
    const auto same = [](const char* x, const char* y) { return std::strcmp(x, y) == 0; };
    return same(a.MAILSERVER_IP_ADDRESS, b.MAILSERVER_IP_ADDRESS) && a.PORT == b.PORT &&
           a.TLS == b.TLS && same(a.TLS_CA_FILE, b.TLS_CA_FILE) && a.TLS_VERIFY == b.TLS_VERIFY &&
           same(a.CLIENT_NAME, b.CLIENT_NAME) && a.TIMEOUT == b.TIMEOUT && a.AUTH == b.AUTH &&
           same(a.USER, b.USER) && same(a.PASSWORD, b.PASSWORD);
}

// Whether the session can carry the next mail after a transaction that failed with `status`: a
// refusal by a whole reply (to MAIL FROM, RCPT TO, DATA, or the verdict after the data) leaves it
// in a known state, unless it was 421, with which the server closes it (RFC 5321, 3.8). Any other
// failure leaves it broken, or with mail data begun that only the close discards.
bool SessionSurvives(int32_t status, const MailOutcome& outcome) {
    switch (status) {
    case MAILSTAT_MAILFROM_REJECTED:
    case MAILSTAT_RCPT_REJECTED:
    case MAILSTAT_DATA_REJECTED:
    case MAILSTAT_MESSAGE_REJECTED:
        return outcome.ReplyCode != 421 && SmtpSession.Reply.complete;
    default:
        return false;
    }
}

void CloseDrainSession(MailDrain& drain) {
    CloseSession(SmtpSession);
    drain.open = false;
}

// The drain's part of one mail with its settings loaded: the session as the settings want it,
// then the transaction, and the session after it.
bool RunDrainMail(MailDrain& drain, MAIL_CONTENT* mail, MailOutcome& outcome, MailStatus& thrown) {
    mail->Status = MAILSTAT_NONE;
    // An address that no command may carry fails the mail before it touches the session.
    if (!CheckEnvelope(mail))
        return false;
    thrown = MAILSTAT_LOGON_FAILED;
    if (drain.logonFailed && SameLogon(MailSettings, drain.failed)) {
        TraceError(u"SendMail(): Error: The logon to SMTP server %hs failed earlier in this run; "
                   u"the mail is not sent!\n",
                   MailSettings.MAILSERVER_IP_ADDRESS);
        outcome = drain.failure;
        mail->Status = MAILSTAT_LOGON_FAILED;
        return false;
    }
    if (drain.open && !SameLogon(MailSettings, drain.logon)) {
        Logoff(SmtpSession); // closes the connection either way
        drain.open = false;
    }
    if (!drain.open) {
        if (!Logon(SmtpSession, MailSettings, MailSettings.MAILSERVER_IP_ADDRESS)) {
            TraceError(u"SendInfoMail(): Error: Could not login to SMTP server!\n");
            EndAfterFailure(SmtpSession);
            mail->Status = MAILSTAT_LOGON_FAILED;
            TakeLogonOutcome(outcome);
            drain.logonFailed = true;
            drain.failed = MailSettings;
            drain.failure = outcome;
            return false;
        }
        drain.open = true;
        drain.logon = MailSettings;
    }
    if (!SendMailTransaction(SmtpSession, MailSettings, mail, thrown)) {
        TakeOutcome(outcome); // before RSET's reply could be taken for the mail's
        if (SessionSurvives(mail->Status, outcome)) {
            if (!ResetTransaction(SmtpSession))
                CloseDrainSession(drain);
            return false;
        }
        // As after a mail sent alone: QUIT only when the refusal left the server waiting for a
        // command, and never once the mail data has begun.
        EndAfterFailure(SmtpSession);
        drain.open = false;
        return false;
    }
    TakeOutcome(outcome);
    // The server has taken the mail: its row is written with the record as it stands (Status 0),
    // as after a mail sent alone.
    SMTP_Log2v5Log(*mail);
    mail->Status = MAILSTAT_SENT;
    return true;
}

// Runs `send` with a fresh outcome, holding the mail-call lock, and hands the outcome to the
// caller when the caller asked for it. A failure of the lock itself fails the mail before any
// connection, with status 2.
template <typename Send>
bool WithOutcome(const WCHAR* name, MAIL_CONTENT* mail, MailOutcome* wanted, Send send) {
    MailOutcome outcome;
    const auto call = [&] {
        if (mail != nullptr)
            outcome.Sent = send(mail, outcome);
        return outcome.Sent;
    };
    const auto failed = [&] {
        outcome.Sent = false;
        if (mail != nullptr)
            mail->Status = MAILSTAT_LOGON_FAILED;
    };
    GuardMailCall(name, call, failed);
    outcome.Status = mail != nullptr ? mail->Status : MAILSTAT_NONE;
    if (wanted != nullptr)
        *wanted = outcome;
    return outcome.Sent;
}

} // namespace

bool SMTP_SendMail(const char* SettingsFileName, const char* Sender, const char* Recipient,
                   const char* Subject, const char* Body, const char* AtFileName,
                   const char* /*AtFileContent: not part of a mail sent at once*/, int AtFileType) {
    MAIL_CONTENT mail = MakeMailRecord({
        .SettingsFileName = MailStringOf(SettingsFileName),
        .Sender = MailStringOf(Sender),
        .Recipient = MailStringOf(Recipient),
        .Subject = MailStringOf(Subject),
        .Body = MailStringOf(Body),
        .AtFileName = MailStringOf(AtFileName),
        .AtFileType = AtFileType,
    });
    // The record overload takes the lock; nothing here can throw.
    return SMTP_SendMail(&mail);
}

bool SMTP_SendMail(MAIL_CONTENT* mail) {
    return SendMailWithOutcome(mail, nullptr);
}

bool SendMailWithOutcome(MAIL_CONTENT* mail, MailOutcome* outcome) {
    return WithOutcome(u"SendMail()", mail, outcome, LoadAndSend);
}

bool SMTP_SendInfoMail(MAIL_CONTENT* mail) {
    return WithOutcome(u"SendInfoMail()", mail, nullptr, SendInfoMail);
}

bool SendMailInDrain(MailDrain& drain, MAIL_CONTENT* mail, MailOutcome& outcome) {
    outcome = MailOutcome{};
    if (!LoadSettings(mail->SettingsFileName)) {
        mail->Status = MAILSTAT_SETTINGS_ERROR;
        TraceError(u"SendMail(): Error: There are errors in the file %hs\n",
                   mail->SettingsFileName);
        TakeSettingsProblem(outcome);
    } else {
        MailStatus thrown = MAILSTAT_LOGON_FAILED;
        try {
            outcome.Sent = RunDrainMail(drain, mail, outcome, thrown);
        } catch (...) {
            TraceCaught(u"SendInfoMail()");
            CloseDrainSession(drain); // without QUIT: a mail begun is never terminated
            mail->Status = thrown;
            outcome.Sent = false;
        }
    }
    outcome.Status = mail->Status;
    return outcome.Sent;
}

void EndDrain(MailDrain& drain) {
    if (drain.open) {
        try {
            Logoff(SmtpSession); // the mails are decided: its result changes none of them
        } catch (...) {
            TraceCaught(u"SendMail()");
            CloseSession(SmtpSession);
        }
        drain.open = false;
    }
    WipeCredential(drain.logon.PASSWORD, sizeof drain.logon.PASSWORD);
    WipeCredential(drain.failed.PASSWORD, sizeof drain.failed.PASSWORD);
}
