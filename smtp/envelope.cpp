// The envelope of a mail: MAIL FROM for the sender and one RCPT TO per recipient.
#include "smtp/exchange.h"
#include "smtp/mail_data.h"
#include "smtp/phases.h"
#include "smtp/session.h"

#include <string_view>

namespace {

// An address with a CR or an LF, or a line longer than the command buffer, is not sent at all
// and fails as a failed send (no line of its own).
constexpr SmtpStep MAIL_FROM = {
    .text = "MAIL FROM: <",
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
};
constexpr SmtpStep RCPT_TO = {
    .text = "RCPT TO: <",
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
};

} // namespace

bool SMTP_SendEnvelope(MAIL_CONTENT* mail) {
    if (!Exchange(MAIL_FROM, mail, MailText(mail->Sender)))
        return false;

    // The recipients are cut out of the caller's field as views: the field itself is never
    // written, and its length is not limited by a copy. Empty pieces are skipped; blanks stay.
    std::string_view rest = MailText(mail->Recipient);
    while (!rest.empty()) {
        const size_t cut = rest.find_first_of(";,");
        const std::string_view address = rest.substr(0, cut);
        rest = cut == std::string_view::npos ? std::string_view{} : rest.substr(cut + 1);
        if (address.empty())
            continue;
        // Read, not judged: only the reply to the last RCPT TO decides below.
        if (!Exchange(RCPT_TO, mail, address, Judge::Later))
            return false;
    }
    // With no recipient at all the buffer still holds the MAIL FROM reply, judged SMTP_OK above.
    return JudgeReply(RCPT_TO, mail);
}
