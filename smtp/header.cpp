// DATA and the header block of a mail (RFC 5322, 3.6; RFC 2045 for the MIME lines).
#include "diag/trace.h"
#include "smtp/mail_data.h"
#include "smtp/phases.h"
#include "smtp/session.h"

namespace {

bool Fail(MAIL_CONTENT* mail, MailStatus status, const platform::WCHAR* line) {
    mail->Status = status;
    if (ZoneOn(ZONE_ERROR))
        TraceMsg(line);
    return false;
}

// The header block, piece by piece through the mail data writer: the values are mail data like
// the rest, so their line ends and leading dots follow its rules, and no value length is limited.
bool PutHeaderBlock(const MAIL_CONTENT* mail) {
    const std::string_view pieces[] = {
        "From: ",
        MailText(mail->Sender),
        "\r\nTo: ",
        MailText(mail->Recipient), // the whole field as given, separators included
        "\r\nDate: ",
        FormatMailDate(),
        "\r\nMIME-Version: 1.0\r\n",
        mail->AtFileValid ? std::string_view("Content-Type: multipart/mixed;\r\n\tboundary=\"")
                          : std::string_view("Content-Type: text/plain; charset=ISO-8859-1\r\n"),
        mail->AtFileValid ? std::string_view(MIME_BOUNDARY) : std::string_view{},
        mail->AtFileValid ? std::string_view("\"\r\n") : std::string_view{},
        "Subject: ",
        MailText(mail->Subject),
        "\r\n\r\n", // the empty line ends the header block
    };
    for (const std::string_view piece : pieces)
        if (!MailDataPut(piece))
            return false;
    return MailDataFlush();
}

} // namespace

bool SMTP_SendHeader(MAIL_CONTENT* mail) {
    constexpr std::string_view kData = "DATA\r\n";
    if (!send2smtp(kData.data(), static_cast<int32_t>(kData.size())))
        return Fail(mail, MAILSTAT_DATA_SEND_FAILED,
                    u"SMTP_SendHeader(): Error: Could not send \"DATA\" message to SMTP server!\n");
    if (!readfromsmtp(SmtpSession.ReplyBuffer, Wait::DataReply))
        return Fail(mail, MAILSTAT_DATA_NO_REPLY,
                    u"SMTP_SendHeader(): Error: Could not read \"DATA\" response from SMTP "
                    u"server!\n");
    if (responseclass(SmtpSession.ReplyBuffer) != SMTP_WAITING_FOR_DATA)
        return Fail(mail, MAILSTAT_DATA_REJECTED,
                    u"SMTP_SendHeader(): Error: SMTP server response to \"DATA\" is not "
                    u"SMTP_WAITING_FOR_DATA!\n");

    MailDataBegin();
    if (!PutHeaderBlock(mail))
        return Fail(mail, MAILSTAT_HEADER_SEND_FAILED,
                    u"SMTP_SendHeader(): Error: Could not send header to SMTP server!\n");
    return true;
}
