// The first pass over a text: line lengths and lines that begin with a delimiter.
#include "encoding/line_scan.h"

#include <algorithm>
#include <cstdint>
#include <cstring>

namespace {

// The first `c` in [from, end), or `end`. An empty range may be a null one (an absent text of the
// record), which memchr must not be given.
const char* Find(char c, const char* from, const char* end) {
    if (from == end)
        return end;
    const void* found = std::memchr(from, c, static_cast<size_t>(end - from));
    return found != nullptr ? static_cast<const char*>(found) : end;
}

// Compares the bytes [from, to) of the current line with the rest of the pattern.
void Match(LineScan& s, const char* from, const char* to) {
    if (!s.matching || s.matched == s.pattern.size())
        return;
    const size_t n = std::min(static_cast<size_t>(to - from), s.pattern.size() - s.matched);
    const size_t same = static_cast<size_t>(
        std::mismatch(from, from + n, s.pattern.data() + s.matched).first - from);
    s.matched += same;
    s.longestMatch = std::max(s.longestMatch, s.matched);
    if (same < n)
        s.matching = false;
}

void EndLine(LineScan& s) {
    s.column = 0;
    s.matched = 0;
    s.matching = true;
}

} // namespace

void LineScanFeed(LineScan& s, std::string_view piece) {
    const char* p = piece.data();
    const char* const end = p + piece.size();
    if (p != end && s.afterCR && *p == '\n') {
        ++p;
        --s.shortLineEnds; // the CR that ended the piece before was the first of a CR LF
    }
    s.afterCR = false;
    // As in the mail data writer, the next CR and the next LF are each searched for again only
    // once the scan has passed them.
    const char* nextCR = Find('\r', p, end);
    const char* nextLF = Find('\n', p, end);
    while (p < end) {
        if (nextCR < p)
            nextCR = Find('\r', p, end);
        if (nextLF < p)
            nextLF = Find('\n', p, end);
        const char* eol = std::min(nextCR, nextLF);
        Match(s, p, eol);
        s.column += static_cast<size_t>(eol - p);
        s.longest = std::max(s.longest, s.column);
        if (eol == end)
            return;
        EndLine(s);
        p = eol + 1;
        if (*eol == '\r' && p != end && *p == '\n') {
            ++p;
            continue;
        }
        ++s.shortLineEnds;
        s.afterCR = *eol == '\r' && p == end;
    }
}

void TextCensusFeed(TextCensus& census, std::string_view piece) {
    constexpr uint64_t ONES = 0x0101010101010101ULL;
    constexpr uint64_t HIGHS = 0x8080808080808080ULL;
    constexpr uint64_t LOW_HALVES = 0x00FF00FF00FF00FFULL;
    // A word at a time: each byte's high bit goes into a counter byte of its own, which holds
    // the counts of up to 255 words before they are summed; the zero test is exact for "any".
    const char* p = piece.data();
    size_t left = piece.size();
    census.bytes += left;
    const uint64_t highBefore = census.high;
    uint64_t zeroBits = 0;
    while (left >= 8) {
        const size_t words = std::min<size_t>(left / 8, 255);
        uint64_t counts = 0;
        for (size_t i = 0; i < words; ++i, p += 8) {
            uint64_t word = 0;
            std::memcpy(&word, p, 8);
            counts += (word >> 7) & ONES;
            zeroBits |= (word - ONES) & ~word & HIGHS;
        }
        // Eight counter bytes of at most 255 into four 16-bit sums, then one.
        const uint64_t pairs = (counts & LOW_HALVES) + ((counts >> 8) & LOW_HALVES);
        census.high += (pairs * 0x0001000100010001ULL) >> 48;
        left -= words * 8;
    }
    for (; left > 0; --left, ++p) {
        const auto b = static_cast<unsigned char>(*p);
        census.high += b >> 7;
        zeroBits |= b == 0 ? 1 : 0;
    }
    census.zero = census.zero || zeroBits != 0;
    // A piece of ASCII alone changes nothing, unless it ends a cut sequence early.
    if (census.high != highBefore || census.utf8.cutLength > 0)
        Utf8ScanFeed(census.utf8, piece);
}
