// A first pass over a text before it is sent: how long its longest line is, and whether a line
// begins with a multipart delimiter. Fed piece by piece, so a file is scanned as it is read.
#pragma once

#include "encoding/utf8.h"

#include <cstddef>
#include <cstdint>
#include <string_view>

struct LineScan {
    // A line that begins with `pattern` is found out, and how much of it matched: the caller
    // passes "--" and the mail's boundary, followed by the boundary it would use instead.
    explicit LineScan(std::string_view pattern) : pattern(pattern) {}

    std::string_view pattern;
    size_t longest = 0;      // characters of the longest line, its line end not counted
    size_t longestMatch = 0; // the most of `pattern` that began a line
    // Line ends of one byte, a bare CR or a bare LF, each of which the mail data writer makes
    // CR LF: the text as it is takes its length and one byte for each of them.
    uint64_t shortLineEnds = 0;
    // The state between two pieces.
    size_t column = 0;    // characters of the current line so far
    size_t matched = 0;   // characters of `pattern` that the current line began with
    bool matching = true; // the current line still agrees with `pattern` so far
    bool afterCR = false; // the last byte was a CR: an LF that follows ends no new line
};

// Scans the next piece. Line ends are those of the mail data writer: CR LF, a bare CR, a bare LF
// (also a CR and an LF that fall into two pieces).
void LineScanFeed(LineScan& scan, std::string_view piece);

// Whether a text is text at all: a type-0 attachment that is not (a program, an archive, an image
// given the wrong type) would go out quoted-printable at up to three characters a byte, or raw
// with zero bytes that SMTP does not carry (RFC 5321, 4.5.2), where base64 takes four for three.
struct TextCensus {
    uint64_t bytes = 0;
    uint64_t high = 0; // bytes of 0x80 and above
    bool zero = false; // a zero byte was seen
    Utf8Scan utf8;     // whether the 8-bit bytes are UTF-8: the charset that the text declares
};

// Counts the next piece.
void TextCensusFeed(TextCensus& census, std::string_view piece);

// Not text: a zero byte, or more than half of the bytes 0x80 and above.
constexpr bool TextCensusBinary(const TextCensus& census) {
    return census.zero || census.high * 2 > census.bytes;
}
