// Bytes from the wire made safe to show in a trace line.
#include "diag/printable.h"

#include <cstddef>

namespace {

bool IsContinuation(unsigned char byte) {
    return (byte & 0xC0) == 0x80;
}

// The length of the valid UTF-8 character of more than one byte at the start of `bytes`, or 0
// when none begins there (RFC 3629, 4: no overlong form, no surrogate, nothing above U+10FFFF).
size_t Utf8Length(std::string_view bytes) {
    const auto at = [&](size_t i) { return static_cast<unsigned char>(bytes[i]); };
    const unsigned char lead = at(0);
    size_t length = 0;
    unsigned char low = 0x80; // the bounds of the second byte
    unsigned char high = 0xBF;
    if (lead >= 0xC2 && lead <= 0xDF) {
        length = 2;
    } else if (lead >= 0xE0 && lead <= 0xEF) {
        length = 3;
        low = lead == 0xE0 ? 0xA0 : 0x80;
        high = lead == 0xED ? 0x9F : 0xBF;
    } else if (lead >= 0xF0 && lead <= 0xF4) {
        length = 4;
        low = lead == 0xF0 ? 0x90 : 0x80;
        high = lead == 0xF4 ? 0x8F : 0xBF;
    } else {
        return 0;
    }
    if (bytes.size() < length || at(1) < low || at(1) > high)
        return 0;
    for (size_t i = 2; i < length; ++i)
        if (!IsContinuation(at(i)))
            return 0;
    return length;
}

} // namespace

void ShowPrintable(std::string_view bytes, std::span<char> shown) {
    constexpr char HEX[] = "0123456789abcdef";
    if (shown.empty())
        return;
    const size_t room = shown.size() - 1;
    size_t out = 0;
    const auto escape = [&](unsigned char byte) {
        shown[out++] = '\\';
        shown[out++] = 'x';
        shown[out++] = HEX[byte >> 4];
        shown[out++] = HEX[byte & 0xF];
    };
    for (size_t i = 0; i < bytes.size();) {
        const auto byte = static_cast<unsigned char>(bytes[i]);
        const size_t length = byte >= 0x80 ? Utf8Length(bytes.substr(i)) : 0;
        if (length > 0) {
            // U+0080 to U+009F: 0xC2 and a byte of C1.
            const bool control = byte == 0xC2 && static_cast<unsigned char>(bytes[i + 1]) <= 0x9F;
            if (out + (control ? 8 : length) > room)
                break;
            if (control) {
                escape(byte);
                escape(static_cast<unsigned char>(bytes[i + 1]));
            } else {
                for (size_t k = 0; k < length; ++k)
                    shown[out++] = bytes[i + k];
            }
            i += length;
            continue;
        }
        const bool crLf = byte == '\r' && i + 1 < bytes.size() && bytes[i + 1] == '\n';
        const bool control =
            ((byte < 0x20 || byte == 0x7F) && byte != '\t' && byte != '\n' && !crLf) ||
            (byte >= 0x80 && byte <= 0x9F);
        if (out + (control ? 4 : 1) > room)
            break;
        if (control)
            escape(byte);
        else
            shown[out++] = bytes[i];
        ++i;
    }
    shown[out] = '\0';
}
