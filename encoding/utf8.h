// UTF-8 as RFC 3629 defines it: the shortest form only, no surrogates, nothing above U+10FFFF.
#pragma once

#include <cstddef>
#include <string_view>

// The length of the well-formed UTF-8 sequence that begins at `text[at]` (1 to 4), or 0 when the
// bytes there are not one (a stray continuation byte, a cut sequence, an overlong form, a
// surrogate, a code point above U+10FFFF, the bytes C0, C1 and F5 to FF).
size_t Utf8SequenceLength(std::string_view text, size_t at);

// True when the whole of `text` is well-formed UTF-8.
bool IsValidUtf8(std::string_view text);
