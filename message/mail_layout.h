// How one mail's content goes out, decided before its header block: whether a text goes out
// quoted-printable because a line of it is too long for SMTP, and which multipart boundary the
// mail uses. A mail whose lines fit and whose content forges no delimiter goes out as it always
// has: its own text, MIME_BOUNDARY.
#pragma once

#include "message/message.h"

#include <algorithm>
#include <cstddef>
#include <string_view>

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

// Whether the planned mail has a part declared "binary", for which MAIL FROM says BODY=BINARYMIME
// (RFC 3030, 3), which covers its "8bit" parts too.
inline bool HasBinaryPart(const MailLayout& layout) {
    return layout.attachmentBinary;
}
