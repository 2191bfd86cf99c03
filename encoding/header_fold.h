// Folding of a header field that would not fit on one line of mail data (RFC 5322, 2.2.3).
#pragma once

#include <cstddef>
#include <string_view>

// RFC 5321, 4.5.3.1.6 and RFC 5322, 2.1.1: a line of mail data holds at most 998 characters
// before its CR LF. A server may refuse a longer one ("500 Line too long").
inline constexpr size_t MAIL_LINE_MAX = 998;
// RFC 5322, 2.1.1: a header line SHOULD hold no more than 78 characters; a field that has to be
// folded at all is folded to this where its text allows.
inline constexpr size_t HEADER_LINE_TARGET = 78;

// Where a field value may be folded.
enum class FoldAt {
    Blanks,              // only before a blank or a TAB (unstructured text: the subject)
    BlanksAndSeparators, // also after a ';' or ',' of an address list, with a blank put in
};

// Sentinel of FoldCut: no place to fold within MAIL_LINE_MAX.
inline constexpr size_t NO_FOLD = static_cast<size_t>(-1);

// How many bytes of `rest` go on the current line, which already holds `column` characters:
// all of it when it fits within HEADER_LINE_TARGET; else up to the last place to fold that keeps
// the line within HEADER_LINE_TARGET, or failing that the first one within MAIL_LINE_MAX; else
// all of it when that fits within MAIL_LINE_MAX; else NO_FOLD. A place to fold is before a blank
// (the blank then begins the next line) or, with BlanksAndSeparators, after a separator (the
// caller begins the next line with a blank); never where the line would hold blanks only (RFC
// 5322, 3.2.2).
size_t FoldCut(std::string_view rest, size_t column, FoldAt rules);
