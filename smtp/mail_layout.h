// How one mail's content goes out, decided before its header block: whether a text goes out
// quoted-printable because a line of it is too long for SMTP, and which multipart boundary the
// mail uses. A mail whose lines fit and whose content forges no delimiter goes out as it always
// has: its own text, MIME_BOUNDARY.
#pragma once

#include "api/mail_content.h"
#include "smtp/phases.h"
#include "smtp/session.h"

#include <cstddef>
#include <string_view>

// The HTML copy of the body is the body between these two texts (RFC 2046, 5.1: a part of its
// own, text/html).
inline constexpr std::string_view HTML_HEAD =
    "<html><head><meta http-equiv=\"content-type\" content=\"text/html; charset=utf-8\"></head>"
    "<body bgcolor=\"#FFFFFF\" text=\"#000000\"><pre wrap=\"\">";
inline constexpr std::string_view HTML_TAIL = "</pre></body></html>";

// A mail's own boundary is MIME_BOUNDARY, '_' and random characters: a line of the content that
// begins with "--" and it also begins with "--" MIME_BOUNDARY, so one pass finds both kinds.
inline constexpr size_t BOUNDARY_RANDOM_LENGTH = 16; // 95 bits: no content holds it by chance
inline constexpr size_t MIME_BOUNDARY_LENGTH = std::string_view(MIME_BOUNDARY).size();
static_assert(MAIL_BOUNDARY_SIZE == MIME_BOUNDARY_LENGTH + 1 + BOUNDARY_RANDOM_LENGTH + 1);

// Decides the layout of `mail`, before DATA: a pass over the body (as the HTML copy sends it, for
// a multipart mail) and over a type-0 attachment file, read in blocks up to the size it has when
// opened. The file is not held open: the body opens it again to send it. False, with status 12
// (the header cannot be sent) and an Error line, for a sender or recipient field that cannot be
// folded within 998 characters (a run without a blank or a separator), and for content that holds
// every boundary tried (which random ones make all but impossible).
// The layout goes into session.Mail.Layout; the pass reads the file through the block of
// session.Attachment, which is not in use before the body.
bool SMTP_PlanMail(SmtpSessionRecord& session, MAIL_CONTENT* mail);

// The boundary of the mail on `session`.
inline std::string_view MailBoundary(const SmtpSessionRecord& session) {
    return session.Mail.Layout.boundary;
}

// The charset name of the text parts: "UTF-8" for a UTF-8 mail (the settings' CHARSET),
// otherwise `latin1` (the plain body's "ISO-8859-1", the HTML copy's "us-ascii": what each has
// always said).
std::string_view TextCharset(bool utf8, std::string_view latin1);
