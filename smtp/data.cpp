// DATA and the mail data of a transaction: the mail composed into the session's DATA sink, then
// the terminating line and the server's verdict on the whole mail.
#include "diag/trace.h"
#include "message/mail_layout.h"
#include "smtp/exchange.h"
#include "smtp/phases.h"
#include "smtp/protocol.h"
#include "smtp/session.h"

#include <algorithm>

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
    .inTransaction = true,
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
    .inTransaction = true,
};

// The replies to the end of the data after the first, where the protocol gives one per accepted
// recipient: each is read, so that the next command meets its own reply, and the first refusal
// decides the mail. `accepted`: the first reply accepted the mail.
bool ReadLaterVerdicts(SmtpSessionRecord& session, MAIL_CONTENT* mail, bool accepted) {
    const size_t recipients = session.Mail.Recipients;
    for (size_t i = 1; i < recipients; ++i) {
        if (!ReadReply(session.Connection, END_OF_DATA, session.Reply))
            return StepFails(session, END_OF_DATA, Fault::Receive, mail);
        const Due due = i + 1 < recipients ? Due::More : Due::Last;
        if (!InStep(session.Connection, END_OF_DATA, session.Reply, due))
            return OutOfStep(session, END_OF_DATA, mail);
        if (accepted)
            accepted = JudgeReply(session, END_OF_DATA, mail, due);
    }
    return accepted;
}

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
    if (!message.source->header(message, session.Mail.Data))
        return StepFails(session, HEADER_BLOCK, Fault::Send, mail);
    return true;
}

bool SendBody(SmtpSessionRecord& session, const MailSettingsRecord& /*settings*/,
              MAIL_CONTENT* mail) {
    Message& message = session.Mail.Composed;
    const BodyEnd end = message.source->body(message, session.Mail.Data);
    session.Mail.Outcome.AttachmentCut = message.attachmentCut;
    session.Mail.Outcome.AttachmentOpened = message.attachmentOpened;
    session.Mail.Outcome.AttachmentFile = message.attachmentFile;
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
    const size_t verdicts = ProtocolOf(session.Connection.Protocol).replyPerRecipient
                                ? std::max<size_t>(session.Mail.Recipients, 1)
                                : 1;
    if (!Exchange(session, END_OF_DATA, mail, {}, Judge::Later))
        return false;
    const bool accepted =
        JudgeReply(session, END_OF_DATA, mail, verdicts > 1 ? Due::More : Due::Last);
    // Only a judged reply (an acceptance or a refusal) is followed by the others.
    if (verdicts == 1 || (!accepted && mail->Status != MAILSTAT_MESSAGE_REJECTED))
        return accepted;
    return ReadLaterVerdicts(session, mail, accepted);
}
