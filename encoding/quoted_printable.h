// The quoted-printable content transfer encoding (RFC 2045, 6.7) of a text, streamed piece by
// piece: a text whose lines are too long for SMTP (RFC 5321, 4.5.3.1.6) goes out in lines of at
// most 76 characters and is decoded back to the same text.
#pragma once

#include <cstddef>
#include <span>
#include <string_view>

// An encoded line holds at most this many characters, the '=' of a soft line break included
// (RFC 2045, 6.7, rule 5).
inline constexpr size_t QP_LINE_MAX = 76;

// What the encoder carries from one piece of the text to the next.
struct QuotedPrintableState {
    size_t column = 0;     // characters on the current encoded line
    char pendingBlank = 0; // a blank or TAB whose form depends on what follows it (rule 3)
    bool afterCR = false;  // the last byte was a CR: an LF that follows belongs to its line end
};

// The most that one call writes for a piece of `length` bytes: at most three characters per
// byte and a soft line break beside each, and the blank held back from the piece before.
constexpr size_t QuotedPrintableMaxSize(size_t length) {
    return 6 * (length + 1);
}
// The most that QuotedPrintableFinish writes.
inline constexpr size_t QP_FINISH_MAX = 6;

// Encodes the next piece of the text into `out`, which must hold QuotedPrintableMaxSize(piece
// size) characters, and returns how many it wrote; 0 (writing nothing) when `out` is smaller.
// Every line end of the text (CR LF, a bare CR, a bare LF, also when CR and LF fall into two
// pieces) becomes the hard line break CR LF, as the mail data writer makes it; '=', control
// characters, bytes of 0x80 and above, a blank before a line end and a '-' that would begin an
// encoded line are written as "=XX". The last point keeps an encoded line from ever starting
// with a multipart delimiter, whatever the text holds (RFC 2046, 5.1.1).
size_t QuotedPrintableEncode(QuotedPrintableState& state, std::string_view piece,
                             std::span<char> out);

// How many characters QuotedPrintableEncode writes for the next piece of the text, with the state
// moved on as it moves it; nothing is written, so a text is measured without being encoded.
size_t QuotedPrintableCount(QuotedPrintableState& state, std::string_view piece);

// Ends the text: writes the blank held back (encoded, since the text ends there) into `out`
// (at least QP_FINISH_MAX characters) and returns the count. The state is then at rest. The
// text's last line is left open: the caller's next bytes (the CR LF before a delimiter or the
// terminating line) end it.
size_t QuotedPrintableFinish(QuotedPrintableState& state, std::span<char> out);
// How many characters QuotedPrintableFinish writes; the state is then at rest.
size_t QuotedPrintableFinishCount(QuotedPrintableState& state);
