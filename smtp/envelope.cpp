// The envelope of a mail: MAIL FROM for the sender and one RCPT TO per recipient.
#include "diag/trace.h"
#include "message/mail_sink.h"
#include "smtp/exchange.h"
#include "smtp/mail_parameters.h"
#include "smtp/phases.h"
#include "smtp/session.h"

#include <algorithm>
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
};

// After a failed RCPT TO: when the server refused the address (status 8), names it with the
// reply's code, so that the one bad address of a list can be found. False, the step's result.
bool RecipientRefused(const SmtpSessionRecord& session, const MAIL_CONTENT* mail,
                      std::string_view address) {
    if (mail->Status != MAILSTAT_RCPT_REJECTED)
        return false;
    // The address is a piece of the caller's field, not zero-terminated: copied with its bound.
    char shown[RECIPIENT_SHOWN_MAX + 1];
    const size_t kept = address.copy(shown, RECIPIENT_SHOWN_MAX);
    shown[kept] = '\0';
    const char* more = kept < address.size() ? "..." : "";
    const int code = session.Reply.code;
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
    MailParameters parameters;
    if (!PrepareEnvelope(session, settings, mail, parameters) ||
        !Exchange(session, MAIL_FROM, mail, TrimBlanks(MailText(mail->Sender)), Judge::Now,
                  parameters.View()))
        return false;

    // The recipients are cut out of the caller's field as views: the field itself is never
    // written, and its length is not limited by a copy. Empty pieces are skipped.
    std::string_view rest = MailText(mail->Recipient);
    std::string_view address;
    while (NextRecipient(rest, address)) {
        // Every recipient is judged (RFC 5321, 3.3): a refused one ends the envelope, so that no
        // mail goes out that some of its recipients would silently miss, and none is reported as
        // sent that its first recipient never gets.
        if (!Exchange(session, RCPT_TO, mail, address))
            return RecipientRefused(session, mail, address);
    }
    // With no recipient at all no RCPT TO was sent: the MAIL FROM reply was the last judged.
    return true;
}
