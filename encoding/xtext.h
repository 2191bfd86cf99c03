// xtext (RFC 3461, 4): the form of a DSN parameter's value on an SMTP command. Every byte from
// '!' to '~' but '+' and '=' stands as it is; every other byte is "+" and two upper-case hex
// digits.
#pragma once

#include <cstddef>
#include <span>
#include <string_view>

// The length of the xtext of `text`.
size_t XtextLength(std::string_view text);

// The xtext of `text` into `out`, zero-terminated; its length, or 0 when `out` cannot hold it
// with the zero byte (nothing is cut).
size_t XtextEncode(std::string_view text, std::span<char> out);
