// Base64 decoding (RFC 4648, 4) of the short texts a server sends: a SASL challenge.
#pragma once

#include <cstddef>
#include <span>
#include <string_view>

// Decodes `text` (base64 characters with '=' padding; no blanks or line breaks) into `out`.
// The count of bytes written, or nothing valid: BASE64_INVALID for a character outside the
// alphabet, misplaced padding, a length that is not a multiple of 4, or a result that does not fit
// `out`.
inline constexpr size_t BASE64_INVALID = static_cast<size_t>(-1);
size_t Base64Decode(std::string_view text, std::span<char> out);
