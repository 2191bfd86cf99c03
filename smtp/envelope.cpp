// The envelope of a mail: MAIL FROM for the sender and one RCPT TO per recipient.
#include "diag/trace.h"
#include "message/mail_sink.h"
#include "smtp/exchange.h"
#include "smtp/mail_parameters.h"
#include "smtp/phases.h"
#include "smtp/session.h"

#include <algorithm>
#include <cstdint>
#include <string_view>

namespace {

// How much of a refused recipient its line shows: enough for any address (RFC 5321, 4.5.3.1.3:
// a path is at most 256 octets).
constexpr size_t RECIPIENT_SHOWN_MAX = 256;

// An address that CheckEnvelope refuses (a CR or an LF among them), or a line longer than
// the command buffer, is not sent at all and fails as a failed send (no line of its own).
constexpr SmtpStep MAIL_FROM = {
    .text = "MAIL FROM:<",
    .end = ">\r\n",
    .sendFailed = MAILSTAT_MAILFROM_SEND_FAILED,
    .noReply = MAILSTAT_MAILFROM_NO_REPLY,
    .rejected = MAILSTAT_MAILFROM_REJECTED,
    .sendFailedLine =
        u"SMTP_SendEnvelope(): Error: Could not send \"MAIL FROM:\" message to SMTP server!\n",
    .noReplyLine =
        u"SMTP_SendEnvelope(): Error: Could not read \"MAIL FROM:\" response from SMTP server!\n",
    .rejectedLine =
        u"SMTP_SendEnvelope(): Error: SMTP server response to \"MAIL FROM:\" is not SMTP_OK!\n",
    .quitAfterRefusal = true,
    .inTransaction = true,
};
constexpr SmtpStep RCPT_TO = {
    .text = "RCPT TO:<",
    .end = ">\r\n",
    .sendFailed = MAILSTAT_RCPT_SEND_FAILED,
    .noReply = MAILSTAT_RCPT_NO_REPLY,
    .rejected = MAILSTAT_RCPT_REJECTED,
    .sendFailedLine =
        u"SMTP_SendEnvelope(): Error: Could not send \"RCPT TO:\" message to SMTP server!\n",
    .noReplyLine =
        u"SMTP_SendEnvelope(): Error: Could not read \"RCPT TO:\" response from SMTP server!\n",
    .rejectedLine =
        u"SMTP_SendEnvelope(): Error: SMTP server response to \"RCPT TO:\" is not SMTP_OK!\n",
    .quitAfterRefusal = true,
    .inTransaction = true,
};

// After a failed RCPT TO: when the server refused the address (status 8) with `reply`, names it
// with the reply's code, so that the one bad address of a list can be found. False, the step's
// result.
bool RecipientRefused(const SmtpReply& reply, const MAIL_CONTENT* mail, std::string_view address) {
    if (mail->Status != MAILSTAT_RCPT_REJECTED)
        return false;
    // The address is a piece of the caller's field, not zero-terminated: copied with its bound.
    char shown[RECIPIENT_SHOWN_MAX + 1];
    const size_t kept = address.copy(shown, RECIPIENT_SHOWN_MAX);
    shown[kept] = '\0';
    const char* more = kept < address.size() ? "..." : "";
    const int code = reply.code;
    if (code != 0)
        TraceError(u"SMTP_SendEnvelope(): Error: The server refused the recipient <%hs%hs> with "
                   u"reply code %d; the mail is sent to no recipient!\n",
                   shown, more, code);
    else
        TraceError(u"SMTP_SendEnvelope(): Error: The server refused the recipient <%hs%hs> with "
                   u"a reply that has no reply code; the mail is sent to no recipient!\n",
                   shown, more);
    return false;
}

bool AddressSendable(std::string_view address) {
    return std::none_of(address.begin(), address.end(), [](char c) {
        const auto byte = static_cast<unsigned char>(c);
        return byte <= 0x20 || byte == 0x7F || c == '<' || c == '>';
    });
}

// The status and the line of `step`'s failed send, for a command that is never sent.
bool FailsUnsent(const SmtpStep& step, MAIL_CONTENT* mail) {
    mail->Status = step.sendFailed;
    TraceError(step.sendFailedLine);
    return false;
}

// One command of the envelope.
struct EnvelopeCommand {
    const SmtpStep* step = nullptr;
    std::string_view argument;
    std::string_view parameters; // the command's (RFC 5321, 4.1.2), each with its leading blank
};

// The commands of a mail's envelope in order: MAIL FROM with the sender, then RCPT TO with each
// recipient. The recipients are cut out of the caller's field as views: the field itself is never
// written, and its length is not limited by a copy. Empty pieces are skipped. A copy stands where
// the original stood, so a group's commands can be walked again for their replies.
class EnvelopeCommands {
  public:
    EnvelopeCommands(const MAIL_CONTENT* mail, const EnvelopeParameters& parameters)
        : sender_(TrimBlanks(MailText(mail->Sender))), mailFrom_(parameters.mailFrom.View()),
          rcptTo_(parameters.rcptTo.View()), rest_(MailText(mail->Recipient)) {}

    // The next command; false after the last.
    bool Next(EnvelopeCommand& command) {
        if (!senderTaken_) {
            senderTaken_ = true;
            command = {&MAIL_FROM, sender_, mailFrom_};
            return true;
        }
        std::string_view address;
        if (!NextRecipient(rest_, address))
            return false;
        command = {&RCPT_TO, address, rcptTo_};
        return true;
    }

  private:
    std::string_view sender_;
    std::string_view mailFrom_;
    std::string_view rcptTo_;
    std::string_view rest_;
    bool senderTaken_ = false;
};

// Formats the next commands of `commands` one after the other into the connection's
// CommandBuffer, at most `most` of them, as many as fit with the zero byte: the first always
// (it fails there when it may not be sent), a later one only when it fits and carries no line
// break (it then opens the next group). `commands` is left after the last one formatted.
// False when the first may not be sent; `count` commands, `used` bytes otherwise.
bool FormatGroup(SmtpConnection& connection, EnvelopeCommands& commands, size_t most,
                 EnvelopeCommand& first, size_t& count, size_t& used) {
    char* const buffer = connection.CommandBuffer;
    constexpr size_t room = sizeof connection.CommandBuffer;
    count = 0;
    used = 0;
    for (EnvelopeCommands rest = commands; count < most; commands = rest) {
        EnvelopeCommand command;
        if (!rest.Next(command))
            break;
        const bool fits =
            CommandLength(*command.step, command.argument, command.parameters) < room - used &&
            command.argument.find_first_of("\r\n") == std::string_view::npos;
        if (count > 0 && !fits)
            break;
        size_t length = 0;
        if (!FormatCommand(*command.step, command.argument, command.parameters, buffer + used,
                           room - used, length)) {
            first = command;
            return false;
        }
        if (count == 0)
            first = command;
        used += length;
        ++count;
    }
    return true;
}

} // namespace

EnvelopeFault FindEnvelopeFault(const MAIL_CONTENT& mail) {
    if (!AddressSendable(TrimBlanks(MailText(mail.Sender))))
        return EnvelopeFault::Sender;
    std::string_view address;
    for (std::string_view rest = MailText(mail.Recipient); NextRecipient(rest, address);)
        if (!AddressSendable(address))
            return EnvelopeFault::Recipient;
    return EnvelopeFault::None;
}

bool CheckEnvelope(MAIL_CONTENT* mail) {
    switch (FindEnvelopeFault(*mail)) {
    case EnvelopeFault::None:
        return true;
    case EnvelopeFault::Sender:
        return FailsUnsent(MAIL_FROM, mail);
    case EnvelopeFault::Recipient:
        return FailsUnsent(RCPT_TO, mail);
    }
    return true;
}

bool SendEnvelope(SmtpSessionRecord& session, const MailSettingsRecord& settings,
                  MAIL_CONTENT* mail) {
    EnvelopeParameters parameters;
    return PrepareEnvelope(session, settings, mail, parameters) &&
           SendEnvelopeCommands(session, mail, parameters);
}

bool SendEnvelopeCommands(SmtpSessionRecord& session, MAIL_CONTENT* mail,
                          const EnvelopeParameters& parameters) {
    SmtpConnection& connection = session.Connection;
    session.Mail.Recipients = 0;
    // PIPELINING (RFC 2920, 3.1): MAIL FROM and the RCPT TO commands go out in groups that fill
    // the command buffer, each group in one send, and the replies are read in order after it.
    // Without the keyword every command waits for its reply: groups of one.
    const size_t most = connection.Offers.pipelining ? SIZE_MAX : 1;
    EnvelopeCommands commands(mail, parameters);
    // The mail before, whose data has ended, goes out in front of the first group, and its
    // verdict is read before the group's replies (RFC 2920, 3.1). When it cost the session, this
    // mail has not been judged at all: its status stays for a send on a new session.
    bool awaited = session.Awaited.verdict == Verdict::Awaited;
    bool verdictRead = false; // that verdict was read in front of this group's replies
    SmtpReply reply;          // the awaited verdict, then each command's in turn
    for (;;) {
        EnvelopeCommands replies = commands; // the group's commands, walked again for its replies
        EnvelopeCommand first;
        size_t count = 0;
        size_t used = 0;
        if (!FormatGroup(connection, commands, most, first, count, used))
            return StepFails(session, *first.step, Fault::Send, mail);
        // With no recipient at all no RCPT TO was sent: the MAIL FROM reply was the last judged.
        if (count == 0)
            return true;
        if (awaited && !SendAwaitedEnd(session, true))
            return false;
        const bool sent =
            send2smtp(connection, connection.CommandBuffer, static_cast<int32_t>(used));
        if (awaited) {
            awaited = false;
            ReadAwaitedVerdict(session, Due::More, reply);
            if (session.Decided.sessionLost)
                return false;
            verdictRead = true;
        }
        if (!sent)
            return StepFails(session, *first.step, Fault::Send, mail);
        // Every recipient is judged (RFC 5321, 3.3): a refused one ends the envelope, so that no
        // mail goes out that some of its recipients would silently miss, and none is reported as
        // sent that its first recipient never gets. The replies after the first refusal are read
        // and dropped (RFC 2920, 3.2), so the next command of the session meets its own reply;
        // one out of step among them fails the mail all the same, since the refusal before it
        // may have been another command's reply.
        bool refused = false;
        for (size_t i = 0; i < count; ++i) {
            EnvelopeCommand command;
            replies.Next(command);
            if (!ReadReply(connection, *command.step, reply))
                return refused ? false : StepFails(session, *command.step, Fault::Receive, mail);
            const Due due = i + 1 < count ? Due::More : Due::Last;
            if (!InStep(connection, *command.step, reply, due)) {
                OutOfStep(session, *command.step, mail);
                if (!verdictRead)
                    return false;
                // The line too many may have come behind the verdict read first: that mail
                // cannot be judged, and this one goes again on a new session.
                DistrustDecided(session);
                mail->Status = MAILSTAT_NONE;
                return false;
            }
            if (refused)
                continue;
            if (JudgeReply(session, *command.step, reply, mail, due)) {
                session.Mail.Recipients += command.step == &RCPT_TO ? 1 : 0;
                continue;
            }
            refused = true;
            if (command.step == &RCPT_TO)
                RecipientRefused(reply, mail, command.argument);
        }
        if (refused)
            return false;
    }
}
