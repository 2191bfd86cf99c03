// Base64 decoding of short texts, a group of four characters at a time.
#include "encoding/base64_decode.h"

#include <cstdint>

namespace {

// The value of a base64 character, or -1.
int ValueOf(char c) {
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

} // namespace

size_t Base64Decode(std::string_view text, std::span<char> out) {
    if (text.size() % 4 != 0)
        return BASE64_INVALID;
    size_t written = 0;
    for (size_t at = 0; at < text.size(); at += 4) {
        const bool last = at + 4 == text.size();
        // Padding only at the end of the last group: "xx==" or "xxx=".
        size_t pad = 0;
        if (last && text[at + 3] == '=')
            pad = text[at + 2] == '=' ? 2 : 1;
        uint32_t group = 0;
        for (size_t i = 0; i < 4; ++i) {
            const int value = i < 4 - pad ? ValueOf(text[at + i]) : 0;
            if (value < 0)
                return BASE64_INVALID;
            group = group << 6 | static_cast<uint32_t>(value);
        }
        const size_t bytes = 3 - pad;
        if (written + bytes > out.size())
            return BASE64_INVALID;
        for (size_t i = 0; i < bytes; ++i)
            out[written++] = static_cast<char>(group >> (16 - 8 * i) & 0xFF);
    }
    return written;
}
