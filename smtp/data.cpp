// DATA and the mail data of a transaction: the mail composed into the session's DATA sink, then
// the terminating line and the server's verdict on the whole mail.
#include "diag/trace.h"
#include "message/mail_layout.h"
#include "smtp/exchange.h"
#include "smtp/phases.h"
#include "smtp/protocol.h"
#include "smtp/session.h"

#include <algorithm>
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
// The reply to a BDAT chunk before the last (RFC 3030, 2): one that refuses fails the mail as a
// refused end of data would; the replies after it are still read, so the session stays in step.
constexpr SmtpStep BDAT_CHUNK = {
    .text = "BDAT ",
    .wait = Wait::DataReply,
    .noReply = MAILSTAT_RESULT_NO_REPLY,
    .rejected = MAILSTAT_MESSAGE_REJECTED,
    .noReplyLine = u"SMTP_SendBody(): Error: Could not read BDAT response from SMTP server!\n",
    .rejectedLine = u"SMTP_SendBody(): Error: SMTP server response to BDAT is not SMTP_OK!\n",
    .inTransaction = true,
};

// The replies to the `chunks` BDAT commands of a mail, the last one its verdict, `last` telling
// whether more replies are due behind it; the first refusal or missing reply decides the mail.
// False when the mail was not taken.
bool ReadChunkReplies(SmtpSessionRecord& session, MAIL_CONTENT* mail, uint32_t chunks,
                      Due last = Due::Last) {
    bool taken = true;
    for (uint32_t i = 1; i <= chunks; ++i) {
        const SmtpStep& step = i == chunks ? END_OF_DATA : BDAT_CHUNK;
        if (!ReadReply(session.Connection, step, session.Reply))
            return taken ? StepFails(session, step, Fault::Receive, mail) : false;
        const Due due = i == chunks ? last : Due::More;
        if (!InStep(session.Connection, step, session.Reply, due))
            return OutOfStep(session, step, mail);
        if (taken)
            taken = JudgeReply(session, step, mail, due);
    }
    return taken;
}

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
    if (ChunksMail(session.Connection))
        ChunkMailData(session); // no DATA: the first chunk carries the header
    else if (!Exchange(session, DATA, mail))
        return false;
    if (!message.source->header(message, session.Mail.Data))
        return StepFails(session, HEADER_BLOCK, Fault::Send, mail);
    return true;
}

namespace {

// The body into the DATA sink, up to and without the terminating line; false, with the status
// of the part that failed, when it could not be sent whole.
bool ComposeWholeBody(SmtpSessionRecord& session, MAIL_CONTENT* mail) {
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
    if (!ComposeWholeBody(session, mail))
        return false;
    if (!session.Mail.Chunked) {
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
    if (!SinkEnd(session.Mail.Data, CHUNKED_DATA_END)) // the last chunk
        return StepFails(session, END_OF_DATA, Fault::Send, mail);
    return ReadChunkReplies(session, mail, session.Mail.ChunkReplies);
}

bool SendBodyAhead(SmtpSessionRecord& session, const MailSettingsRecord& /*settings*/,
                   MAIL_CONTENT* mail) {
    if (!ComposeWholeBody(session, mail))
        return false;
    const bool chunked = session.Mail.Chunked;
    if (!SinkEndStaged(session.Mail.Data, chunked ? CHUNKED_DATA_END : DATA_TERMINATOR))
        return StepFails(session, END_OF_DATA, Fault::Send, mail);
    session.Awaited = AwaitedMail{.verdict = Verdict::Awaited,
                                  .mail = mail,
                                  .outcome = session.Mail.Outcome,
                                  .staged = session.Mail.Data.staged,
                                  .chunked = chunked,
                                  .chunkReplies = session.Mail.ChunkReplies,
                                  .sessionLost = false};
    session.Mail.Data.staged = 0;
    return true;
}

bool PipelinesVerdicts(const SmtpConnection& connection) {
    return connection.Offers.pipelining && !ProtocolOf(connection.Protocol).replyPerRecipient;
}

// The mail data then costs no round trip of its own.
bool ChunksMail(const SmtpConnection& connection) {
    return connection.Offers.chunking && PipelinesVerdicts(connection);
}

bool SendAwaitedEnd(SmtpSessionRecord& session, bool more) {
    AwaitedMail& awaited = session.Awaited;
    const auto length = static_cast<int32_t>(awaited.staged);
    awaited.staged = 0;
    const bool sent =
        awaited.chunked
            ? SendChunk(session.Connection,
                        std::string_view(session.MailStage, static_cast<size_t>(length)), true,
                        more)
            : send2smtp(session.Connection, session.MailStage, length, Wait::DataBlock, more);
    if (sent) {
        if (awaited.chunked)
            ++awaited.chunkReplies; // the last chunk's reply is the verdict
        return true;
    }
    AsAwaitedMail(session,
                  [&] { return StepFails(session, END_OF_DATA, Fault::Send, awaited.mail); });
    Decide(session, Verdict::Lost);
    return false;
}

void ReadAwaitedVerdict(SmtpSessionRecord& session, Due due) {
    AwaitedMail& awaited = session.Awaited;
    if (awaited.verdict != Verdict::Awaited)
        return;
    Verdict verdict = Verdict::Lost;
    AsAwaitedMail(session, [&] {
        if (awaited.chunked) {
            const bool taken = ReadChunkReplies(session, awaited.mail, awaited.chunkReplies, due);
            // A reply that never came leaves no verdict; a refusal is one.
            if (taken)
                verdict = Verdict::Accepted;
            else if (awaited.mail->Status != MAILSTAT_RESULT_NO_REPLY)
                verdict = Verdict::Refused;
            return taken;
        }
        if (!ReadReply(session.Connection, END_OF_DATA, session.Reply))
            return StepFails(session, END_OF_DATA, Fault::Receive, awaited.mail);
        // A reply out of step leaves no verdict either.
        if (JudgeReply(session, END_OF_DATA, awaited.mail, due))
            verdict = Verdict::Accepted;
        else if (awaited.mail->Status != MAILSTAT_RESULT_NO_REPLY)
            verdict = Verdict::Refused;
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
        ReadAwaitedVerdict(session, quitSent ? Due::More : Due::Last);
        // QUIT's send met the connection broken and took its error (a reset): a read after it
        // finds the connection closed, which is no refusal of the server's but no verdict at all.
        if (quit && !quitSent && session.Reply.length == 0 &&
            session.Decided.verdict == Verdict::Refused)
            DistrustDecided(session);
    }
    if (!quit)
        return session.Decided.verdict == Verdict::Accepted ||
               session.Decided.verdict == Verdict::Refused;
    bool answered =
        quitSent && session.Decided.verdict == Verdict::Accepted && ReadQuitReply(session);
    // A line behind QUIT's reply puts every reply before it in doubt, the verdict's too.
    if (answered && session.Connection.Received.start != session.Connection.Received.end) {
        TraceError(u"readfromsmtp(): Error: More replies came than the commands sent; the "
                   u"verdict of the mail before QUIT is not taken!\n");
        DistrustDecided(session);
        answered = false;
    }
    CloseSession(session);
    return answered;
}

void DistrustDecided(SmtpSessionRecord& session) {
    AwaitedMail& decided = session.Decided;
    if (decided.verdict != Verdict::Accepted && decided.verdict != Verdict::Refused)
        return;
    // Which line was its verdict is not known: as if the session had broken before it.
    decided.mail->Status = MAILSTAT_RESULT_NO_REPLY;
    decided.verdict = Verdict::Lost;
    decided.sessionLost = true;
    SessionFacts& facts = decided.outcome;
    facts.ReplyCode = 0;
    facts.Reply[0] = '\0';
    facts.ReplyCut = false;
    facts.Command[0] = '\0';
    facts.Enhanced[0] = '\0';
}

void AbandonAwaited(SmtpSessionRecord& session, MailStatus status) {
    if (session.Awaited.verdict != Verdict::Awaited)
        return;
    session.Awaited.mail->Status = status;
    Decide(session, Verdict::Lost);
}
