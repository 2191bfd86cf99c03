// RFC 2047 encoded-words in the B encoding, for a header text that cannot go out as it is: one
// with bytes of 0x80 and above, or one too long to fold at its blanks.
#pragma once

#include <cstddef>
#include <span>
#include <string_view>

// RFC 2047, 2: an encoded-word is at most 75 characters long.
inline constexpr size_t ENCODED_WORD_MAX = 75;
// The bytes of one encoded-word's text: the most that fits in ENCODED_WORD_MAX characters for the
// shortest charset name, with room to spare.
inline constexpr size_t ENCODED_WORD_TEXT_MAX = 54;

// Reads a header text as a run of characters for encoded-words: every run of line breaks (CR,
// LF) inside the text is one blank, as unfolding would give (RFC 5322, 2.2.3), and breaks at its
// end are left out. With `utf8`, a well-formed UTF-8 sequence is one character and every other
// byte is U+FFFD; without, every byte is a character of its own (ISO-8859-1).
class HeaderTextReader {
  public:
    HeaderTextReader(std::string_view text, bool utf8) : text_(text), utf8_(utf8) {}
    bool done() const { return at_ == text_.size(); }
    // Copies the next characters, whole, into `out` while they fit, and returns the bytes copied.
    size_t Take(std::span<char> out);
    // Bytes that stood in the text as characters that are not well-formed UTF-8 (utf8 only).
    size_t replaced() const { return replaced_; }

  private:
    std::string_view text_;
    bool utf8_;
    size_t at_ = 0;
    size_t replaced_ = 0;
};

// Bytes of text that one encoded-word of at most `width` characters carries for `charset`:
// "=?" charset "?B?" base64 "?=", whole groups of four base64 characters. 0 when none fit.
size_t EncodedWordCapacity(std::string_view charset, size_t width);

// Writes the encoded-word "=?charset?B?...?=" of `text` (at most ENCODED_WORD_TEXT_MAX bytes)
// into `out` and returns its length; 0 (nothing written) when `out` cannot hold it.
size_t FormatEncodedWord(std::string_view charset, std::string_view text, std::span<char> out);
