// The exchange of one SMTP step: send, read, judge; each failure by the step's own row.
#include "smtp/exchange.h"

#include "diag/trace.h"
#include "smtp/mail_data.h"

#include "platform/time.h"

namespace {

// Formats text, argument and end into CommandBuffer; false, sending nothing, for an argument
// with a line break or a line that would not fit the buffer with its zero byte.
bool FormatLine(const SmtpStep& step, std::string_view argument, int32_t& length) {
    if (argument.find_first_of("\r\n") != std::string_view::npos) {
        if (step.badArgumentLine != nullptr)
            TraceError(step.badArgumentLine);
        return false;
    }
    const size_t needed = step.text.size() + argument.size() + step.end.size();
    if (needed > static_cast<size_t>(SMTP_BUFFER_SIZE - 1))
        return false;
    char* out = SmtpSession.CommandBuffer;
    out += step.text.copy(out, step.text.size());
    out += argument.copy(out, argument.size());
    out += step.end.copy(out, step.end.size());
    *out = '\0';
    length = static_cast<int32_t>(needed);
    return true;
}

bool SendStep(const SmtpStep& step, std::string_view argument) {
    switch (step.send) {
    case Send::Nothing:
        return true;
    case Send::MailDataEnd:
        return MailDataEnd(SmtpSession);
    case Send::Line:
    case Send::Secret:
        break;
    }
    int32_t length = 0;
    if (!FormatLine(step, argument, length))
        return false;
    if (step.send == Send::Line)
        return send2smtp(SmtpSession.CommandBuffer, length);
    const bool sent = send2smtpSecret(SmtpSession.CommandBuffer, length);
    // CommandBuffer outlives the step; the credential is not left in it.
    WipeCredential(SmtpSession.CommandBuffer, static_cast<size_t>(length));
    return sent;
}

} // namespace

void WipeCredential(char* bytes, size_t count) {
    volatile char* p = bytes;
    for (size_t i = 0; i < count; ++i)
        p[i] = 0;
}

bool StepFails(const SmtpStep& step, Fault fault, MAIL_CONTENT* mail) {
    MailStatus status = step.sendFailed;
    const platform::WCHAR* line = step.sendFailedLine;
    if (fault == Fault::Receive) {
        status = step.noReply;
        line = step.noReplyLine;
    } else if (fault == Fault::Reply) {
        status = step.rejected;
        line = step.rejectedLine;
        SmtpSession.Mail.ReplyDecided = true;
    }
    if (mail != nullptr && status != MAILSTAT_NONE)
        mail->Status = status;
    if (line != nullptr)
        TraceError(line);
    return false;
}

bool Accepted(const SmtpStep& step) {
    return responseclass(SmtpSession.ReplyBuffer) == step.wanted;
}

bool JudgeReply(const SmtpStep& step, MAIL_CONTENT* mail) {
    if (!Accepted(step))
        return StepFails(step, Fault::Reply, mail);
    if (step.acceptanceDecides)
        SmtpSession.Mail.ReplyDecided = true;
    return true;
}

bool Exchange(const SmtpStep& step, MAIL_CONTENT* mail, std::string_view argument, Judge judge) {
    if (!SendStep(step, argument))
        return StepFails(step, Fault::Send, mail);
    if (step.pauseMs != 0)
        platform::Sleep(step.pauseMs);
    if (!readfromsmtp(SmtpSession.ReplyBuffer, step.wait))
        return StepFails(step, Fault::Receive, mail);
    return judge == Judge::Later || JudgeReply(step, mail);
}
