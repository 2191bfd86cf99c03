// The exchange of one SMTP step: send, read, judge; each failure by the step's own row.
#include "smtp/exchange.h"

#include "diag/trace.h"
#include "smtp/session.h"

#include "platform/time.h"

#include <cstring>
#include <initializer_list>

namespace {

constexpr std::string_view kLineEnd = "\r\n";

} // namespace

size_t CommandLength(const SmtpStep& step, std::string_view argument, std::string_view parameters) {
    return step.text.size() + argument.size() + parameters.size() + step.end.size();
}

bool FormatCommand(const SmtpStep& step, std::string_view argument, std::string_view parameters,
                   char* out, size_t room, size_t& length) {
    if (argument.find_first_of("\r\n") != std::string_view::npos ||
        parameters.find_first_of("\r\n") != std::string_view::npos) {
        if (step.badArgumentLine != nullptr)
            TraceError(step.badArgumentLine);
        return false;
    }
    const size_t needed = CommandLength(step, argument, parameters);
    if (needed >= room)
        return false;
    std::string_view end = step.end;
    const bool endsLine = end.ends_with(kLineEnd);
    if (endsLine)
        end.remove_suffix(kLineEnd.size());
    for (const std::string_view piece :
         {step.text, argument, end, parameters, endsLine ? kLineEnd : std::string_view{}})
        out += piece.copy(out, piece.size());
    *out = '\0';
    length = needed;
    return true;
}

void WipeCredential(char* bytes, size_t count) {
    volatile char* p = bytes;
    for (size_t i = 0; i < count; ++i)
        p[i] = 0;
}

bool SendCommand(SmtpConnection& connection, const SmtpStep& step, std::string_view argument,
                 std::string_view parameters) {
    switch (step.send) {
    case Send::Nothing:
    case Send::MailDataEnd: // sent by the mail data writer (Exchange)
        return true;
    case Send::Line:
    case Send::Secret:
        break;
    }
    char* line = connection.CommandBuffer;
    size_t length = 0;
    if (!FormatCommand(step, argument, parameters, line, sizeof connection.CommandBuffer, length))
        return false;
    const auto count = static_cast<int32_t>(length);
    if (step.send == Send::Line)
        return send2smtp(connection, line, count);
    const bool sent = send2smtpSecret(connection, line, count);
    // CommandBuffer outlives the step; the credential is not left in it.
    WipeCredential(line, length);
    return sent;
}

// A reply that a close cut short ("2", "25", "250-" and nothing more, a last line without its
// line end) is no reply: the server never gave its verdict, so neither its first digit nor its
// code may decide the step. The empty reply of a close before any byte is judged as before.
bool ReadReply(SmtpConnection& connection, const SmtpStep& step, SmtpReply& reply) {
    if (!readfromsmtp(connection, reply, step.wait))
        return false;
    if (reply.complete || reply.length == 0)
        return true;
    TraceError(u"readfromsmtp(): Error: The connection ended inside the reply; it is no reply!\n");
    return false;
}

std::string_view StepCommand(const SmtpStep& step) {
    if (step.send == Send::Nothing)
        return "greeting";
    if (step.send == Send::MailDataEnd)
        return "end of data";
    if (step.text.empty())
        return step.send == Send::Secret ? "PASSWORD" : "USER";
    std::string_view command = step.text.substr(0, step.text.find_first_of(":\r"));
    while (command.ends_with(' '))
        command.remove_suffix(1);
    return command;
}

void NoteDecidingReply(SmtpSessionRecord& session, const SmtpStep& step, const SmtpReply& reply) {
    if (session.Mail.Outcome == nullptr)
        return;
    TransactionFacts& outcome = *session.Mail.Outcome;
    static_assert(sizeof outcome.Enhanced == sizeof reply.enhanced, "the whole code");
    const std::string_view command = StepCommand(step);
    outcome.Command[command.copy(outcome.Command, sizeof outcome.Command - 1)] = '\0';
    // The text up to a zero byte that a server may have put in it: what a reader of the text sees.
    const std::string_view text(reply.text, strnlen(reply.text, reply.length));
    const size_t kept = text.copy(outcome.Reply, MAIL_REPLY_TEXT_MAX);
    outcome.Reply[kept] = '\0';
    outcome.ReplyCut = kept < text.size();
    outcome.ReplyCode = reply.code;
    std::memcpy(outcome.Enhanced, reply.enhanced, sizeof outcome.Enhanced);
}

bool StepFails(SmtpSessionRecord& session, const SmtpStep& step, Fault fault, MAIL_CONTENT* mail) {
    session.Mail.QuitAllowed = false;
    const bool received = fault == Fault::Receive;
    const MailStatus status = received ? step.noReply : step.sendFailed;
    const platform::WCHAR* line = received ? step.noReplyLine : step.sendFailedLine;
    if (mail != nullptr && status != MAILSTAT_NONE)
        mail->Status = status;
    if (line != nullptr)
        TraceError(line);
    return false;
}

bool StepRefused(SmtpSessionRecord& session, const SmtpStep& step, const SmtpReply& reply,
                 MAIL_CONTENT* mail) {
    // 421: the server is closing the channel (RFC 5321, 3.8); it takes no QUIT.
    session.Mail.QuitAllowed =
        step.quitAfterRefusal && reply.complete && reply.code != 0 && reply.code != 421;
    NoteDecidingReply(session, step, reply);
    if (mail != nullptr && step.rejected != MAILSTAT_NONE)
        mail->Status = step.rejected;
    if (step.rejectedLine != nullptr)
        TraceError(step.rejectedLine);
    return false;
}

bool RefusedByClient(SmtpSessionRecord& session) {
    session.Mail.QuitAllowed = true;
    return false;
}

bool Accepted(const SmtpStep& step, const SmtpReply& reply) {
    return ReplyClass(reply) == step.wanted;
}

bool InStep(const SmtpConnection& connection, const SmtpStep& step, const SmtpReply& reply,
            Due due) {
    if (!step.inTransaction)
        return true;
    // The empty reply of a close, and a line without a class, are judged as refusals, as ever.
    const int replyClass = ReplyClass(reply);
    if ((replyClass == SMTP_OK || replyClass == SMTP_WAITING_FOR_DATA) && replyClass != step.wanted)
        return false;
    // Nothing of the next command has gone out yet, so nothing the server sent may be unread.
    return due == Due::More || connection.Received.start == connection.Received.end;
}

bool OutOfStep(SmtpSessionRecord& session, const SmtpStep& step, MAIL_CONTENT* mail) {
    const std::string_view command = StepCommand(step);
    TraceError(u"readfromsmtp(): Error: The reply to \"%.*hs\" is out of step with the commands "
               u"sent (another reply's class, or more than one reply); the session is ended and "
               u"no mail is judged by it!\n",
               static_cast<int>(command.size()), command.data());
    return StepFails(session, step, Fault::Receive, mail);
}

bool JudgeReply(SmtpSessionRecord& session, const SmtpStep& step, const SmtpReply& reply,
                MAIL_CONTENT* mail, Due due) {
    if (!InStep(session.Connection, step, reply, due))
        return OutOfStep(session, step, mail);
    if (!Accepted(step, reply))
        return StepRefused(session, step, reply, mail);
    if (step.acceptanceDecides)
        NoteDecidingReply(session, step, reply);
    return true;
}

bool SendAndRead(SmtpSessionRecord& session, const SmtpStep& step, MAIL_CONTENT* mail,
                 SmtpReply& reply, std::string_view argument, std::string_view parameters) {
    SmtpConnection& connection = session.Connection;
    const bool sent = step.send == Send::MailDataEnd
                          ? EndDataSink(session.Mail.Data)
                          : SendCommand(connection, step, argument, parameters);
    if (!sent)
        return StepFails(session, step, Fault::Send, mail);
    if (step.pauseMs != 0)
        platform::Sleep(step.pauseMs);
    if (!ReadReply(connection, step, reply))
        return StepFails(session, step, Fault::Receive, mail);
    return true;
}

bool Exchange(SmtpSessionRecord& session, const SmtpStep& step, MAIL_CONTENT* mail,
              std::string_view argument, std::string_view parameters) {
    SmtpReply reply;
    return SendAndRead(session, step, mail, reply, argument, parameters) &&
           JudgeReply(session, step, reply, mail);
}
