// The base64 alphabet of RFC 4648, table 1, by character ranges: the independent decoders of the
// tests check the encoder against it, not against its own table.
#pragma once

namespace testing_support {

// The 6-bit value of `c`, or -1 for a character outside the alphabet ('=' included).
constexpr int Base64Sextet(char c) {
    if (c >= 'A' && c <= 'Z')
        return c - 'A';
    if (c >= 'a' && c <= 'z')
        return c - 'a' + 26;
    if (c >= '0' && c <= '9')
        return c - '0' + 52;
    if (c == '+')
        return 62;
    if (c == '/')
        return 63;
    return -1;
}

} // namespace testing_support
