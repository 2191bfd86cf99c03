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

// After QUIT got no reply (status 18) no reply decided the status.
void ForgetDecidingReply(MailOutcome& outcome) {
    outcome.Reply[0] = '\0';
    outcome.ReplyCode = 0;
    outcome.Enhanced[0] = '\0';
    outcome.ReplyCut = false;
}

// Whether the session can carry the next mail after a transaction that failed with `status`, by
// the mail's outcome: a refusal by a whole reply with a code (to MAIL FROM, RCPT TO, DATA, or the
// verdict after the data) leaves it in a known state, unless it was 421, with which the server
// closes it (RFC 5321, 3.8); so does a mail over the server's SIZE, refused before any command.
// Any other failure leaves it broken (a close is the empty reply, with no code), or with mail
// data begun that only the close discards.
bool SessionSurvives(int32_t status, const MailOutcome& outcome) {
    switch (status) {
    case MAILSTAT_MAILFROM_REJECTED:
    case MAILSTAT_RCPT_REJECTED:
    case MAILSTAT_DATA_REJECTED:
    case MAILSTAT_MESSAGE_REJECTED:
        return outcome.PermanentByOffer || (outcome.ReplyCode != 0 && outcome.ReplyCode != 421);
    default:
        return false;
    }
}

void CloseDrainSession(MailDrain& drain) {
    CloseSession(SmtpSession);
    drain.open = false;
}

// Completes the outcome of the mail whose verdict came, or was lost (SmtpSession.Decided): sent,
// with its log row, when the server took it; otherwise with the status that the verdict's step
// left. A lost verdict, or 421, leaves the session to be closed.
void TakeDecided(MailDrain& drain) {
    AwaitedMail& decided = SmtpSession.Decided;
    if (decided.verdict == Verdict::None || drain.awaited == nullptr)
        return;
    MAIL_CONTENT* mail = decided.mail;
    MailOutcome& outcome = *drain.awaited; // its facts written there by the verdict's read
    if (decided.verdict == Verdict::Accepted) {
        // As after a mail whose verdict was read at once: the row sees the record with Status 0.
        SMTP_Log2v5Log(*mail);
        mail->Status = MAILSTAT_SENT;
        outcome.Sent = true;
    }
    outcome.Status = mail->Status;
    if (decided.sessionLost)
        CloseDrainSession(drain);
    decided = AwaitedMail{};
    drain.awaited = nullptr;
}

// The mail that awaits its verdict decided now: its end sent alone (or with QUIT when `quit`)
// and its verdict read. True when QUIT was answered.
bool SettleDrain(MailDrain& drain, bool quit) {
    if (drain.awaited == nullptr)
        return false;
    const bool answered = SettleAwaited(SmtpSession, quit);
    if (quit)
        drain.open = false;
    TakeDecided(drain);
    return answered;
}

// A session logged on by `logon` for the next mail: the open one when it has that logon, else a
// new one (the open one ended with QUIT). False, with the mail's status and outcome, when the
// logon fails now or failed earlier in the drain.
bool SessionFor(MailDrain& drain, const SmtpLogon& logon, MAIL_CONTENT* mail,
                MailOutcome& outcome) {
    if (drain.logonFailed && drain.failed == logon) {
        TraceError(u"SendMail(): Error: The logon to SMTP server %hs failed earlier in this run; "
                   u"the mail is not sent!\n",
                   logon.Server);
        outcome = drain.failure;
        mail->Status = MAILSTAT_LOGON_FAILED;
        return false;
    }
    if (drain.open && drain.logon != logon) {
        if (drain.awaited != nullptr)
            SettleDrain(drain, true); // QUIT right behind the data of the mail before
        else
            Logoff(SmtpSession); // closes the connection either way
        drain.open = false;
    }
    if (drain.open) {
        // The session's logon facts are every mail's; its first mail's record got them from the
        // logon itself.
        static_cast<LogonFacts&>(outcome) = drain.logonFacts;
        return true;
    }
    if (!Logon(SmtpSession, logon, outcome)) {
        TraceError(u"SendInfoMail(): Error: Could not login to SMTP server!\n");
        EndAfterFailure(SmtpSession);
        mail->Status = MAILSTAT_LOGON_FAILED;
        drain.logonFailed = true;
        drain.failed = logon;
        drain.failure = outcome;
        return false;
    }
    drain.open = true;
    drain.logon = logon;
    drain.logonFacts = outcome;
    return true;
}

// The session after a failed transaction, whose outcome is taken: RSET when it can carry the
// next mail of the drain; otherwise ended as after a mail sent alone, with QUIT only when the
// refusal left the server waiting for a command, and never once the mail data has begun (the
// server then discards the mail, RFC 5321, 4.1.1.4).
void AfterFailedMail(MailDrain& drain, const MAIL_CONTENT* mail, const MailOutcome& outcome) {
    if (!drain.alone && SessionSurvives(mail->Status, outcome)) {
        if (!ResetTransaction(SmtpSession))
            CloseDrainSession(drain);
        return;
    }
    EndAfterFailure(SmtpSession);
    drain.open = false;
}

// The session of a drain of one after its mail was taken: QUIT, whose lack of a reply is the
// mail's status 18. True when it was answered.
bool EndAloneSession(MailDrain& drain, MailStatus& thrown) {
    thrown = MAILSTAT_LOGOFF_FAILED; // the server has the mail from here on
    drain.open = false;
    return Logoff(SmtpSession); // closes the connection either way
}

// The drain's part of one mail with its settings loaded: the session as the settings want it,
// then the transaction with the mail data from `source`, and the session after it. `thrown` is
// kept at the status that an exception would leave at each point.
bool RunDrainMail(MailDrain& drain, MAIL_CONTENT* mail, const MessageSource& source,
                  MailOutcome& outcome, MailStatus& thrown) {
    mail->Status = MAILSTAT_NONE;
    // An address that no command may carry fails the mail before it touches the session.
    if (!CheckEnvelope(mail))
        return false;
    thrown = MAILSTAT_LOGON_FAILED;
    const SmtpLogon logon = LogonOf(MailSettings);
    // Twice at most: once more on a new session when the verdict of the mail before, read behind
    // this mail's envelope, cost the session before this mail was judged.
    bool done = false;
    for (int attempt = 0; attempt < 2; ++attempt) {
        if (!SessionFor(drain, logon, mail, outcome))
            return false;
        // Where the server pipelines, the verdict waits for what follows the data.
        const VerdictRead read =
            PipelinesVerdicts(SmtpSession.Connection) ? VerdictRead::Later : VerdictRead::Now;
        const bool before = drain.awaited != nullptr;
        done = SendMailTransaction(SmtpSession, MailSettings, mail, outcome, thrown, source, read);
        const bool lost = before && SmtpSession.Decided.sessionLost;
        TakeDecided(drain);
        if (!(lost && !done && mail->Status == MAILSTAT_NONE))
            break;
    }
    if (!done) {
        AfterFailedMail(drain, mail, outcome);
        return false;
    }
    if (SmtpSession.Awaited.verdict == Verdict::Awaited) {
        drain.awaited = &outcome;
        if (!drain.alone)
            return false; // decided with what follows it
        // A mail sent alone: QUIT right behind its data, read after its verdict.
        thrown = MAILSTAT_LOGOFF_FAILED;
        const bool answered = SettleDrain(drain, true);
        if (mail->Status != MAILSTAT_SENT)
            return false;
        if (!answered) {
            ForgetDecidingReply(outcome);
            outcome.Sent = false;
            mail->Status = MAILSTAT_LOGOFF_FAILED;
            return false;
        }
        return true;
    }
    const bool loggedOff = !drain.alone || EndAloneSession(drain, thrown);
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

// The send of one mail on the drain's session with the settings of the last load; an exception
// from below closes the session without QUIT (a mail begun is never terminated).
bool SendLoadedInDrain(MailDrain& drain, MAIL_CONTENT* mail, const MessageSource& source,
                       MailOutcome& outcome) {
    MailStatus thrown = MAILSTAT_LOGON_FAILED;
    try {
        return RunDrainMail(drain, mail, source, outcome, thrown);
    } catch (...) {
        TraceCaught(u"SendInfoMail()");
        // A mail that awaited its verdict gets none: its end may never have gone out.
        const bool awaitedThis = drain.awaited != nullptr && SmtpSession.Awaited.mail == mail;
        AbandonAwaited(SmtpSession, MAILSTAT_RESULT_NO_REPLY);
        TakeDecided(drain);
        CloseDrainSession(drain);
        if (!awaitedThis)
            mail->Status = thrown;
        return false;
    }
}

// A mail sent alone: a drain of one.
bool SendLoadedMail(MAIL_CONTENT* mail, MailOutcome& outcome,
                    const MessageSource& source = COMPOSED_MESSAGE) {
    MailDrain alone{.alone = true};
    const bool sent = SendLoadedInDrain(alone, mail, source, outcome);
    EndDrain(alone);
    return sent;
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

// The settings load; an exception from below fails it like settings that cannot be read. False,
// with the mail's status and the outcome's facts of the load, when it fails.
bool LoadSettings(MAIL_CONTENT* mail, MailOutcome& outcome) {
    bool loaded = false;
    try {
        loaded = LoadMailSettings(mail->SettingsFileName, outcome);
    } catch (...) {
        TraceCaught(u"SendMail()");
    }
    if (loaded)
        return true;
    mail->Status = MAILSTAT_SETTINGS_ERROR;
    TraceError(u"SendMail(): Error: There are errors in the file %hs\n", mail->SettingsFileName);
    return false;
}

bool LoadAndSend(MAIL_CONTENT* mail, MailOutcome& outcome,
                 const MessageSource& source = COMPOSED_MESSAGE) {
    return LoadSettings(mail, outcome) && SendLoadedMail(mail, outcome, source);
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
    return WithOutcome(u"SendMail()", mail, outcome,
                       [](MAIL_CONTENT* m, MailOutcome& o) { return LoadAndSend(m, o); });
}

bool SendMessageWithOutcome(MAIL_CONTENT* mail, const MessageSource& source, MailOutcome* outcome) {
    return WithOutcome(u"SendMail()", mail, outcome, [&source](MAIL_CONTENT* m, MailOutcome& o) {
        return LoadAndSend(m, o, source);
    });
}

bool SMTP_SendInfoMail(MAIL_CONTENT* mail) {
    return WithOutcome(u"SendInfoMail()", mail, nullptr, SendInfoMail);
}

bool SendMailInDrain(MailDrain& drain, MAIL_CONTENT* mail, MailOutcome& outcome,
                     const MessageSource& source) {
    outcome = MailOutcome{};
    if (LoadSettings(mail, outcome))
        outcome.Sent = SendLoadedInDrain(drain, mail, source, outcome);
    // The mail before is decided when this call returns, whatever became of this one.
    if (drain.awaited != nullptr && drain.awaited != &outcome)
        DecideAwaited(drain);
    if (!DrainAwaits(drain, outcome))
        outcome.Status = mail->Status;
    return outcome.Sent;
}

void DecideAwaited(MailDrain& drain) {
    try {
        SettleDrain(drain, false);
    } catch (...) {
        TraceCaught(u"SendMail()");
        AbandonAwaited(SmtpSession, MAILSTAT_RESULT_NO_REPLY);
        TakeDecided(drain);
        CloseDrainSession(drain);
    }
}

void EndDrain(MailDrain& drain) {
    if (drain.awaited != nullptr) {
        try {
            SettleDrain(drain, true); // QUIT right behind the last mail's data
        } catch (...) {
            TraceCaught(u"SendMail()");
            AbandonAwaited(SmtpSession, MAILSTAT_RESULT_NO_REPLY);
            TakeDecided(drain);
            CloseSession(SmtpSession);
        }
        drain.open = false;
    }
    if (drain.open) {
        try {
            Logoff(SmtpSession); // the mails are decided: its result changes none of them
        } catch (...) {
            TraceCaught(u"SendMail()");
            CloseSession(SmtpSession);
        }
        drain.open = false;
    }
    WipeLogon(drain.logon);
    WipeLogon(drain.failed);
}
