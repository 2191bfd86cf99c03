// UTF-8 as RFC 3629 defines it: the shortest form only, no surrogates, nothing above U+10FFFF.
#pragma once

#include <cstddef>
#include <cstdint>
#include <string_view>

// The length of the well-formed UTF-8 sequence that begins at `text[at]` (1 to 4), or 0 when the
// bytes there are not one (a stray continuation byte, a cut sequence, an overlong form, a
// surrogate, a code point above U+10FFFF, the bytes C0, C1 and F5 to FF).
size_t Utf8SequenceLength(std::string_view text, size_t at);

// True when the whole of `text` is well-formed UTF-8.
bool IsValidUtf8(std::string_view text);

// What the bytes of a text are, as far as the charset that declares them goes.
enum class TextBytes : uint8_t {
    Ascii, // no byte of 0x80 and above
    Utf8,  // bytes of 0x80 and above, every one of them in a well-formed UTF-8 sequence
    Other, // bytes of 0x80 and above that are not UTF-8 (a legacy 8-bit charset)
};

// The same judgement made piece by piece, as a file is read: a sequence may be cut between two
// pieces, and one cut at the end of the text makes it Other.
struct Utf8Scan {
    bool eightBit = false;
    bool malformed = false;
    unsigned char cut[4] = {}; // the start of a sequence that the last piece ended inside
    size_t cutLength = 0;
};

// Judges the next piece.
void Utf8ScanFeed(Utf8Scan& scan, std::string_view piece);

// The bytes fed so far, as a whole text.
TextBytes Utf8ScanResult(const Utf8Scan& scan);

// The bytes of `text`.
TextBytes TextBytesOf(std::string_view text);
