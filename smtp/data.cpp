// DATA and the mail data of a transaction: the mail composed into the session's DATA sink, then
// the terminating line and the server's verdict on the whole mail.
#include "diag/trace.h"
#include "message/mail_layout.h"
#include "smtp/exchange.h"
#include "smtp/phases.h"
#include "smtp/session.h"

#include <utility>

namespace {

constexpr SmtpStep DATA = {
    .text = "DATA\r\n",
    .wait = Wait::DataReply,
    .wanted = SMTP_WAITING_FOR_DATA,
    .sendFailed = MAILSTAT_DATA_SEND_FAILED,
    .noReply = MAILSTAT_DATA_NO_REPLY,
    .rejected = MAILSTAT_DATA_REJECTED,
    .sendFailedLine =
        u"SMTP_SendHeader(): Error: Could not send \"DATA\" message to SMTP server!\n",
    .noReplyLine =
        u"SMTP_SendHeader(): Error: Could not read \"DATA\" response from SMTP server!\n",
    .rejectedLine = u"SMTP_SendHeader(): Error: SMTP server response to \"DATA\" is not "
                    u"SMTP_WAITING_FOR_DATA!\n",
    .quitAfterRefusal = true,
};
// The header block is mail data: sent by the sink, with no reply of its own.
constexpr SmtpStep HEADER_BLOCK = {
    .sendFailed = MAILSTAT_HEADER_SEND_FAILED,
    .sendFailedLine = u"SMTP_SendHeader(): Error: Could not send header to SMTP server!\n",
};

// The parts before the attachment's content and the attachment itself are mail data, sent by the
// sink with no reply of their own.
constexpr SmtpStep FIRST_PARTS = {
    .sendFailed = MAILSTAT_BODY_SEND_FAILED,
    .sendFailedLine = u"SMTP_SendBody(): Error: Could not send body to SMTP server!\n",
};
constexpr SmtpStep ATTACHMENT = {
    .sendFailed = MAILSTAT_ATTACHMENT_FAILED,
    .sendFailedLine = u"SMTP_SendBody(): Error: Could not send attachment to SMTP server!\n",
};
// An attachment that exists but cannot be opened or read fails the mail as its send would: the
// mail is not terminated, so no mail goes out with a part that lacks what the file holds. Its
// own line stands before.
constexpr SmtpStep ATTACHMENT_UNREADABLE = {
    .sendFailed = MAILSTAT_ATTACHMENT_FAILED,
};
// The last of the mail data and the terminating line, then the server's verdict on the whole
// mail. A failed send of the last data fails like a failed send of the terminator: either way
// the mail is never terminated.
constexpr SmtpStep END_OF_DATA = {
    .send = Send::MailDataEnd,
    .wait = Wait::FinalReply,
    .sendFailed = MAILSTAT_TERMINATOR_SEND_FAILED,
    .noReply = MAILSTAT_RESULT_NO_REPLY,
    .rejected = MAILSTAT_MESSAGE_REJECTED,
    .sendFailedLine = u"SMTP_SendBody(): Error: Could not send terminator to SMTP server!\n",
    .noReplyLine = u"SMTP_SendBody(): Error: Could not read mail response from SMTP server!\n",
    .rejectedLine = u"SMTP_SendBody(): Error: SMTP server response to mail is not SMTP_OK!\n",
    .acceptanceDecides = true,
};

} // namespace

bool SendHeader(SmtpSessionRecord& session, const MailSettingsRecord& /*settings*/,
                MAIL_CONTENT* mail) {
    Message& message = session.Mail.Composed;
    // The mail was planned before MAIL FROM (PrepareEnvelope); what the plan refused is told
    // here, before DATA, as it always was.
    if (const platform::WCHAR* failure = message.layout.failure) {
        mail->Status = MAILSTAT_HEADER_SEND_FAILED;
        TraceError(failure);
        return false;
    }
    if (!Exchange(session, DATA, mail))
        return false;
    if (!ComposeHeader(message, session.Mail.Data))
        return StepFails(session, HEADER_BLOCK, Fault::Send, mail);
    return true;
}

namespace {

// The body into the DATA sink, up to and without the terminating line; false, with the status
// of the part that failed, when it could not be sent whole.
bool ComposeWholeBody(SmtpSessionRecord& session, MAIL_CONTENT* mail) {
    Message& message = session.Mail.Composed;
    const BodyEnd end = ComposeBody(message, session.Mail.Data);
    session.Mail.Outcome.AttachmentCut = message.attachmentCut;
    switch (end) {
    case BodyEnd::Whole:
        break;
    case BodyEnd::FirstPartsFailed:
        return StepFails(session, FIRST_PARTS, Fault::Send, mail);
    case BodyEnd::AttachmentFailed:
        return StepFails(session, ATTACHMENT, Fault::Send, mail);
    case BodyEnd::AttachmentUnreadable:
        return StepFails(session, ATTACHMENT_UNREADABLE, Fault::Send, mail);
    case BodyEnd::LastFailed:
        return StepFails(session, END_OF_DATA, Fault::Send, mail);
    }
    return true;
}

// The awaited mail is decided: handed to the caller in session.Decided.
void Decide(SmtpSessionRecord& session, Verdict verdict) {
    AwaitedMail& awaited = session.Awaited;
    awaited.verdict = verdict;
    const SmtpReply& reply = session.Reply;
    awaited.sessionLost = verdict == Verdict::Lost ||
                          (verdict == Verdict::Refused && (reply.code == 421 || !reply.complete));
    awaited.staged = 0;
    session.Decided = awaited;
    awaited = AwaitedMail{};
}

// A step of the awaited mail: its failure writes that mail's outcome, not the one of the mail
// under way, whose state is put back after.
template <typename Step> bool AsAwaitedMail(SmtpSessionRecord& session, Step step) {
    AwaitedMail& awaited = session.Awaited;
    std::swap(session.Mail.Outcome, awaited.outcome);
    const bool quitAllowed = session.Mail.QuitAllowed;
    const bool done = step();
    session.Mail.QuitAllowed = quitAllowed;
    std::swap(session.Mail.Outcome, awaited.outcome);
    return done;
}

} // namespace

bool SendBody(SmtpSessionRecord& session, const MailSettingsRecord& /*settings*/,
              MAIL_CONTENT* mail) {
    return ComposeWholeBody(session, mail) && Exchange(session, END_OF_DATA, mail);
}

bool SendBodyAhead(SmtpSessionRecord& session, const MailSettingsRecord& /*settings*/,
                   MAIL_CONTENT* mail) {
    if (!ComposeWholeBody(session, mail))
        return false;
    if (!SinkEndStaged(session.Mail.Data, DATA_TERMINATOR))
        return StepFails(session, END_OF_DATA, Fault::Send, mail);
    session.Awaited = AwaitedMail{.verdict = Verdict::Awaited,
                                  .mail = mail,
                                  .outcome = session.Mail.Outcome,
                                  .staged = session.Mail.Data.staged,
                                  .sessionLost = false};
    session.Mail.Data.staged = 0;
    return true;
}

bool SendAwaitedEnd(SmtpSessionRecord& session, bool more) {
    AwaitedMail& awaited = session.Awaited;
    const auto length = static_cast<int32_t>(awaited.staged);
    awaited.staged = 0;
    if (send2smtp(session.Connection, session.MailStage, length, Wait::DataBlock, more))
        return true;
    AsAwaitedMail(session,
                  [&] { return StepFails(session, END_OF_DATA, Fault::Send, awaited.mail); });
    Decide(session, Verdict::Lost);
    return false;
}

void ReadAwaitedVerdict(SmtpSessionRecord& session) {
    AwaitedMail& awaited = session.Awaited;
    if (awaited.verdict != Verdict::Awaited)
        return;
    Verdict verdict = Verdict::Lost;
    AsAwaitedMail(session, [&] {
        if (!ReadReply(session.Connection, END_OF_DATA, session.Reply))
            return StepFails(session, END_OF_DATA, Fault::Receive, awaited.mail);
        verdict =
            JudgeReply(session, END_OF_DATA, awaited.mail) ? Verdict::Accepted : Verdict::Refused;
        return true;
    });
    Decide(session, verdict);
}

bool SettleAwaited(SmtpSessionRecord& session, bool quit) {
    if (session.Awaited.verdict != Verdict::Awaited)
        return false;
    bool quitSent = false;
    if (SendAwaitedEnd(session, quit)) {
        quitSent = quit && SendQuit(session);
        ReadAwaitedVerdict(session);
    }
    if (!quit)
        return session.Decided.verdict == Verdict::Accepted ||
               session.Decided.verdict == Verdict::Refused;
    const bool answered =
        quitSent && session.Decided.verdict == Verdict::Accepted && ReadQuitReply(session);
    CloseSession(session);
    return answered;
}

void AbandonAwaited(SmtpSessionRecord& session, MailStatus status) {
    if (session.Awaited.verdict != Verdict::Awaited)
        return;
    session.Awaited.mail->Status = status;
    Decide(session, Verdict::Lost);
}
