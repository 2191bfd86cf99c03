// How one mail's content goes out, decided before its header block: whether a text goes out
// quoted-printable because a line of it is too long for SMTP, and which multipart boundary the
// mail uses. A mail whose lines fit and whose content forges no delimiter goes out as it always
// has: its own text, MIME_BOUNDARY.
#pragma once

#include "message/message.h"

#include <algorithm>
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

// The boundary of the mail.
inline std::string_view MailBoundary(const Message& message) {
    return message.layout.boundary;
}

// Whether `text` holds a byte above 0x7F.
inline bool HasEightBitBytes(std::string_view text) {
    return std::any_of(text.begin(), text.end(),
                       [](char c) { return static_cast<unsigned char>(c) >= 0x80; });
}

// Whether the planned mail has a part declared "8bit", for which MAIL FROM says BODY=8BITMIME.
inline bool HasEightBitPart(const MailLayout& layout) {
    return layout.bodyEightBit || layout.attachmentEightBit;
}

// The charset name of the text parts: "UTF-8" for a UTF-8 mail (the settings' CHARSET),
// otherwise `latin1` (the plain body's "ISO-8859-1", the HTML copy's "us-ascii": what each has
// always said).
std::string_view TextCharset(bool utf8, std::string_view latin1);
