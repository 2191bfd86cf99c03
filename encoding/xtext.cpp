// xtext, for the values of DSN parameters.
#include "encoding/xtext.h"

namespace {

bool StandsAsItIs(unsigned char byte) {
    return byte >= '!' && byte <= '~' && byte != '+' && byte != '=';
}

} // namespace

size_t XtextLength(std::string_view text) {
    size_t length = 0;
    for (const char c : text)
        length += StandsAsItIs(static_cast<unsigned char>(c)) ? 1 : 3;
    return length;
}

size_t XtextEncode(std::string_view text, std::span<char> out) {
    const size_t length = XtextLength(text);
    if (length >= out.size())
        return 0;
    constexpr char HEX[] = "0123456789ABCDEF";
    size_t at = 0;
    for (const char c : text) {
        const auto byte = static_cast<unsigned char>(c);
        if (StandsAsItIs(byte)) {
            out[at++] = c;
            continue;
        }
        out[at++] = '+';
        out[at++] = HEX[byte >> 4];
        out[at++] = HEX[byte & 15];
    }
    out[at] = '\0';
    return at;
}
