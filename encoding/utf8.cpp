// UTF-8 validation after the table of well-formed byte sequences in RFC 3629, 4.
#include "encoding/utf8.h"

#include <algorithm>
#include <cstring>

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

// Whether `tail` is the start of a well-formed sequence that goes on past it: its bytes so far are
// those that a sequence of its lead byte may have.
bool IsCutSequence(std::string_view tail) {
    const Lead lead = LeadOf(static_cast<unsigned char>(tail[0]));
    if (lead.length <= 1 || tail.size() >= lead.length)
        return false;
    if (tail.size() >= 2) {
        const auto second = static_cast<unsigned char>(tail[1]);
        if (second < lead.secondLow || second > lead.secondHigh)
            return false;
    }
    for (size_t i = 2; i < tail.size(); ++i)
        if (!IsContinuation(static_cast<unsigned char>(tail[i])))
            return false;
    return true;
}

// True when none of the 8 bytes at `p` is 0x80 or above.
bool AsciiWord(const char* p) {
    uint64_t word = 0;
    std::memcpy(&word, p, sizeof word);
    return (word & 0x8080808080808080ULL) == 0;
}

// Judges the bytes of `text` from `at` on; a sequence that the text ends inside is kept in `scan`.
void ScanFrom(Utf8Scan& scan, std::string_view text, size_t at) {
    while (at < text.size()) {
        if (text.size() - at >= 8 && AsciiWord(text.data() + at)) {
            at += 8;
            continue;
        }
        if (static_cast<unsigned char>(text[at]) < 0x80) {
            ++at;
            continue;
        }
        scan.eightBit = true;
        const size_t length = Utf8SequenceLength(text, at);
        if (length != 0) {
            at += length;
            continue;
        }
        const std::string_view tail = text.substr(at);
        if (!IsCutSequence(tail)) {
            scan.malformed = true;
            return;
        }
        std::memcpy(scan.cut, tail.data(), tail.size());
        scan.cutLength = tail.size();
        return;
    }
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

void Utf8ScanFeed(Utf8Scan& scan, std::string_view piece) {
    if (scan.malformed || piece.empty())
        return;
    size_t at = 0;
    if (scan.cutLength > 0) {
        // The cut sequence goes on with the first bytes of this piece.
        char joined[4];
        const size_t need = LeadOf(scan.cut[0]).length;
        const size_t taken = std::min(need - scan.cutLength, piece.size());
        std::memcpy(joined, scan.cut, scan.cutLength);
        std::memcpy(joined + scan.cutLength, piece.data(), taken);
        const std::string_view sequence(joined, scan.cutLength + taken);
        scan.cutLength = 0;
        if (sequence.size() < need) {
            scan.malformed = !IsCutSequence(sequence);
            if (!scan.malformed) {
                std::memcpy(scan.cut, joined, sequence.size());
                scan.cutLength = sequence.size();
            }
            return;
        }
        if (Utf8SequenceLength(sequence, 0) != need) {
            scan.malformed = true;
            return;
        }
        at = taken;
    }
    ScanFrom(scan, piece, at);
}

TextBytes Utf8ScanResult(const Utf8Scan& scan) {
    if (!scan.eightBit)
        return TextBytes::Ascii;
    return scan.malformed || scan.cutLength > 0 ? TextBytes::Other : TextBytes::Utf8;
}

TextBytes TextBytesOf(std::string_view text) {
    Utf8Scan scan;
    ScanFrom(scan, text, 0);
    return Utf8ScanResult(scan);
}
