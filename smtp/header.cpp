// DATA and the header block of a mail (RFC 5322, 3.6; RFC 2045 for the MIME lines).
#include "diag/trace.h"
#include "smtp/exchange.h"
#include "smtp/mail_data.h"
#include "smtp/phases.h"
#include "smtp/session.h"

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
};
// The header block is mail data: sent by the writer, with no reply of its own.
constexpr SmtpStep HEADER_BLOCK = {
    .sendFailed = MAILSTAT_HEADER_SEND_FAILED,
    .sendFailedLine = u"SMTP_SendHeader(): Error: Could not send header to SMTP server!\n",
};

// A line break inside a header value would end the field there and let the rest of the value
// stand as header lines of its own, or end the header block early. So the value is folded (RFC
// 5322, 2.2.3): each run of breaks (CR LF, bare CR, bare LF) goes out as CR LF and one blank, which
// makes the next line a continuation of the same field; breaks at the end of the value, with
// nothing to continue, are left out. The value reads the same once unfolded, and nothing of it is
// lost. (The envelope refuses a sender or a recipient with a line break before DATA, so in a mail
// that gets here only the subject can still hold one.)
bool PutHeaderValue(SmtpSessionRecord& session, const char* field, std::string_view value) {
    constexpr std::string_view kBreaks = "\r\n";
    if (value.find_first_of(kBreaks) == std::string_view::npos)
        return MailDataPut(session, value);
    TraceError(u"SMTP_SendHeader(): Error: The %hs holds a line break; it is folded onto the "
               u"next line!\n",
               field);
    for (;;) {
        const size_t cut = value.find_first_of(kBreaks);
        if (!MailDataPut(session, value.substr(0, cut)))
            return false;
        if (cut == std::string_view::npos)
            return true;
        const size_t next = value.find_first_not_of(kBreaks, cut);
        if (next == std::string_view::npos)
            return true;
        if (!MailDataPut(session, "\r\n "))
            return false;
        value.remove_prefix(next);
    }
}

// The header block, piece by piece through the mail data writer: the values are mail data like
// the rest, so their leading dots follow its rules, and no value length is limited.
bool PutHeaderBlock(SmtpSessionRecord& session, const MAIL_CONTENT* mail) {
    struct Piece {
        std::string_view text;
        const char* field = nullptr; // a value of the caller's: one line, whatever it holds
    };
    const Piece pieces[] = {
        {"From: "},
        {MailText(mail->Sender), "sender"},
        {"\r\nTo: "},
        {MailText(mail->Recipient), "recipient"}, // the whole field as given, separators included
        {"\r\nDate: "},
        {FormatMailDate(session)},
        {"\r\nMIME-Version: 1.0\r\n"},
        {mail->AtFileValid ? std::string_view("Content-Type: multipart/mixed;\r\n\tboundary=\"")
                           : std::string_view("Content-Type: text/plain; charset=ISO-8859-1\r\n")},
        {mail->AtFileValid ? std::string_view(MIME_BOUNDARY) : std::string_view{}},
        {mail->AtFileValid ? std::string_view("\"\r\n") : std::string_view{}},
        {"Subject: "},
        {MailText(mail->Subject), "subject"},
        {"\r\n\r\n"}, // the empty line ends the header block
    };
    for (const Piece& piece : pieces) {
        const bool put = piece.field != nullptr ? PutHeaderValue(session, piece.field, piece.text)
                                                : MailDataPut(session, piece.text);
        if (!put)
            return false;
    }
    return MailDataFlush(session);
}

} // namespace

bool SMTP_SendHeader(MAIL_CONTENT* mail) {
    if (!Exchange(DATA, mail))
        return false;
    if (!PutHeaderBlock(SmtpSession, mail))
        return StepFails(HEADER_BLOCK, Fault::Send, mail);
    return true;
}
