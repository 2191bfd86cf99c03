// The one writer of mail data: everything between the reply to DATA and the terminating line.
//
// It applies the transparency of RFC 5321, 4.5.2 (a '.' that begins a line is doubled) and makes
// every line end CR LF (RFC 5321, 2.3.8: a bare CR or a bare LF becomes CR LF, also when CR and LF
// arrive in two pieces). Text is staged in the session's MailStage (MAIL_DATA_STAGE_SIZE bytes) and
// sent when the stage is full or when the mail data ends, so a text of any length goes out in as
// many sends as it needs, and the pieces that the phases put are joined into few large sends: TCP
// is a byte stream, and the server sees the same bytes however they are cut.
#pragma once

#include "smtp/session.h"

#include <string_view>

// The writer's state is session.Mail.MailData: at the start of a line with nothing staged once
// SMTP_BeginMail has begun the mail, and carried across every call below until its end.

// Appends bytes of mail data; sends a full stage (marked as followed by more). False when a send
// failed.
bool MailDataPut(SmtpSessionRecord& session, std::string_view bytes);

// Appends text that the rules leave as it stands: whole lines, each ended by CR LF, none beginning
// with '.', and no other CR or LF (the text of Base64Encode). Staged in one copy, without the
// search for line ends that MailDataPut makes at every line; the bytes on the wire are those that
// MailDataPut would give for the same text. False when a send failed.
bool MailDataPutLines(SmtpSessionRecord& session, std::string_view lines);

// Appends the terminating line "\r\n.\r\n" (unchanged) and sends what is staged, as the last piece
// of the mail.
bool MailDataEnd(SmtpSessionRecord& session);

// A string of the mail record as a view. The record's strings are required; an absent one is
// taken as empty rather than read.
inline std::string_view MailText(const char* text) {
    return text != nullptr ? std::string_view(text) : std::string_view{};
}

// The next address of a recipient field (addresses separated by ';' or ','), with the blanks
// around it dropped, from the front of `rest`, which is left holding what follows; empty pieces
// are skipped. False when no address is left.
inline bool NextRecipient(std::string_view& rest, std::string_view& address) {
    constexpr std::string_view blanks = " \t";
    while (!rest.empty()) {
        const size_t cut = rest.find_first_of(";,");
        address = rest.substr(0, cut);
        rest = cut == std::string_view::npos ? std::string_view{} : rest.substr(cut + 1);
        const size_t first = address.find_first_not_of(blanks);
        if (first == std::string_view::npos)
            continue;
        address = address.substr(first, address.find_last_not_of(blanks) - first + 1);
        return true;
    }
    return false;
}
