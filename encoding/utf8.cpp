// UTF-8 validation after the table of well-formed byte sequences in RFC 3629, 4.
#include "encoding/utf8.h"

namespace {

// The range that the second byte of a sequence must fall in, by its lead byte: the narrower
// ranges after E0, ED, F0 and F4 exclude overlong forms, the surrogates and code points above
// U+10FFFF.
struct Lead {
    size_t length;
    unsigned char secondLow;
    unsigned char secondHigh;
};

constexpr Lead LeadOf(unsigned char b) {
    if (b < 0x80)
        return {1, 0, 0};
    if (b < 0xC2) // a continuation byte, or C0 and C1 (overlong two-byte forms)
        return {0, 0, 0};
    if (b < 0xE0)
        return {2, 0x80, 0xBF};
    if (b == 0xE0)
        return {3, 0xA0, 0xBF};
    if (b == 0xED)
        return {3, 0x80, 0x9F};
    if (b < 0xF0)
        return {3, 0x80, 0xBF};
    if (b == 0xF0)
        return {4, 0x90, 0xBF};
    if (b < 0xF4)
        return {4, 0x80, 0xBF};
    if (b == 0xF4)
        return {4, 0x80, 0x8F};
    return {0, 0, 0};
}

bool IsContinuation(unsigned char b) {
    return (b & 0xC0) == 0x80;
}

} // namespace

size_t Utf8SequenceLength(std::string_view text, size_t at) {
    if (at >= text.size())
        return 0;
    const Lead lead = LeadOf(static_cast<unsigned char>(text[at]));
    if (lead.length <= 1)
        return lead.length;
    if (text.size() - at < lead.length)
        return 0;
    const auto second = static_cast<unsigned char>(text[at + 1]);
    if (second < lead.secondLow || second > lead.secondHigh)
        return 0;
    for (size_t i = 2; i < lead.length; ++i)
        if (!IsContinuation(static_cast<unsigned char>(text[at + i])))
            return 0;
    return lead.length;
}

bool IsValidUtf8(std::string_view text) {
    for (size_t at = 0; at < text.size();) {
        const size_t length = Utf8SequenceLength(text, at);
        if (length == 0)
            return false;
        at += length;
    }
    return true;
}
