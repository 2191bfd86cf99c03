// The envelope of a mail: MAIL FROM for the sender and one RCPT TO per recipient.
#include "diag/trace.h"
#include "smtp/mail_data.h"
#include "smtp/phases.h"
#include "smtp/session.h"

#include <cstring>
#include <string_view>

namespace {

// Formats "<command><address>>\r\n" into CommandBuffer and sends it. A line that does not fit
// the buffer (zero byte included) or an address with a CR or an LF (it would end the command
// early and smuggle the rest in as a command of its own) is not sent at all: false, as a failed
// send.
bool SendAddressCommand(std::string_view command, std::string_view address) {
    if (address.find_first_of("\r\n") != std::string_view::npos)
        return false;
    constexpr std::string_view kEnd = ">\r\n";
    const size_t length = command.size() + address.size() + kEnd.size();
    if (length > static_cast<size_t>(SMTP_BUFFER_SIZE - 1))
        return false;
    char* out = SmtpSession.CommandBuffer;
    std::memcpy(out, command.data(), command.size());
    std::memcpy(out + command.size(), address.data(), address.size());
    std::memcpy(out + command.size() + address.size(), kEnd.data(), kEnd.size());
    out[length] = '\0';
    return send2smtp(out, static_cast<int32_t>(length));
}

bool Fail(MAIL_CONTENT* mail, MailStatus status, const platform::WCHAR* line) {
    mail->Status = status;
    TraceError(line);
    return false;
}

} // namespace

bool SMTP_SendEnvelope(MAIL_CONTENT* mail) {
    if (!SendAddressCommand("MAIL FROM: <", MailText(mail->Sender)))
        return Fail(mail, MAILSTAT_MAILFROM_SEND_FAILED,
                    u"SMTP_SendEnvelope(): Error: Could not send \"MAIL FROM:\" message to SMTP "
                    u"server!\n");
    if (!readfromsmtp(SmtpSession.ReplyBuffer))
        return Fail(mail, MAILSTAT_MAILFROM_NO_REPLY,
                    u"SMTP_SendEnvelope(): Error: Could not read \"MAIL FROM:\" response from SMTP "
                    u"server!\n");
    if (responseclass(SmtpSession.ReplyBuffer) != SMTP_OK)
        return Fail(mail, MAILSTAT_MAILFROM_REJECTED,
                    u"SMTP_SendEnvelope(): Error: SMTP server response to \"MAIL FROM:\" is not "
                    u"SMTP_OK!\n");

    // The recipients are cut out of the caller's field as views: the field itself is never
    // written, and its length is not limited by a copy. Empty pieces are skipped; blanks stay.
    std::string_view rest = MailText(mail->Recipient);
    while (!rest.empty()) {
        const size_t cut = rest.find_first_of(";,");
        const std::string_view address = rest.substr(0, cut);
        rest = cut == std::string_view::npos ? std::string_view{} : rest.substr(cut + 1);
        if (address.empty())
            continue;
        if (!SendAddressCommand("RCPT TO: <", address))
            return Fail(mail, MAILSTAT_RCPT_SEND_FAILED,
                        u"SMTP_SendEnvelope(): Error: Could not send \"RCPT TO:\" message to SMTP "
                        u"server!\n");
        // Read, not judged: only the reply to the last RCPT TO decides below.
        if (!readfromsmtp(SmtpSession.ReplyBuffer))
            return Fail(mail, MAILSTAT_RCPT_NO_REPLY,
                        u"SMTP_SendEnvelope(): Error: Could not read \"RCPT TO:\" response from "
                        u"SMTP server!\n");
    }
    // With no recipient at all the buffer still holds the MAIL FROM reply, judged SMTP_OK above.
    if (responseclass(SmtpSession.ReplyBuffer) != SMTP_OK)
        return Fail(mail, MAILSTAT_RCPT_REJECTED,
                    u"SMTP_SendEnvelope(): Error: SMTP server response to \"RCPT TO:\" is not "
                    u"SMTP_OK!\n");
    return true;
}
