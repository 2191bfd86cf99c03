// The first pass over a text: line lengths and lines that begin with a delimiter.
#include "encoding/line_scan.h"

#include <algorithm>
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
    if (p != end && s.afterCR && *p == '\n')
        ++p;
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
        if (*eol == '\r') {
            if (p == end)
                s.afterCR = true;
            else if (*p == '\n')
                ++p;
        }
    }
}
