// The base64 encoder (RFC 2045 alphabet): lines of at most 72 characters, each followed by CR LF,
// then a terminating zero byte.
#pragma once

#include <cstdint>

inline constexpr int BASE64_LINE_LENGTH = 72;

// Bytes that Base64Encode writes for `length` input bytes, the zero byte included.
constexpr int32_t Base64EncodedSize(int32_t length) {
    if (length <= 0)
        return 3;
    const int32_t chars = 4 * ((length + 2) / 3);
    const int32_t breaks = (chars + BASE64_LINE_LENGTH - 1) / BASE64_LINE_LENGTH - 1;
    return chars + 2 * breaks + 3;
}

// Encodes `length` bytes of `source` into `destination`, which must hold Base64EncodedSize(length)
// bytes; a length of 0 or less gives CR LF alone. False, writing nothing, when `destination` is
// null. One encoding runs at a time in the process: a caller that finds the encoder busy sleeps
// 100 ms between attempts.
bool Base64Encode(char* destination, const unsigned char* source, int32_t length);
