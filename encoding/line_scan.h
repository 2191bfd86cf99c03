// A first pass over a text before it is sent: how long its longest line is, and whether a line
// begins with a multipart delimiter. Fed piece by piece, so a file is scanned as it is read.
#pragma once

#include <cstddef>
#include <string_view>

struct LineScan {
    // A line that begins with `pattern` is found out, and how much of it matched: the caller
    // passes "--" and the mail's boundary, followed by the boundary it would use instead.
    explicit LineScan(std::string_view pattern) : pattern(pattern) {}

    std::string_view pattern;
    size_t longest = 0;      // characters of the longest line, its line end not counted
    size_t longestMatch = 0; // the most of `pattern` that began a line
    // The state between two pieces.
    size_t column = 0;    // characters of the current line so far
    size_t matched = 0;   // characters of `pattern` that the current line began with
    bool matching = true; // the current line still agrees with `pattern` so far
    bool afterCR = false; // the last byte was a CR: an LF that follows ends no new line
};

// Scans the next piece. Line ends are those of the mail data writer: CR LF, a bare CR, a bare LF
// (also a CR and an LF that fall into two pieces).
void LineScanFeed(LineScan& scan, std::string_view piece);
