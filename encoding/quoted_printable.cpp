// The quoted-printable encoder (RFC 2045, 6.7).
//
// Most of a text is printable ASCII that stands for itself, so the encoder copies such runs whole:
// a vector scan finds where the run ends (a byte to encode, a line end, or the room left on the
// encoded line), and only the byte there takes the careful way, one at a time. The state lives in
// locals meanwhile and goes back to the caller's record once per piece.
#include "encoding/quoted_printable.h"

#include <bit>
#include <cstdint>
#include <cstring>
#include <type_traits>

#if defined(__SSE2__)
#include <emmintrin.h>
#endif
#if defined(__x86_64__)
#include "encoding/base64_paths.h" // whether the processor and the system run AVX2

#include <immintrin.h>
#endif

namespace {

constexpr char HEX[] = "0123456789ABCDEF";
// Characters on a line before a soft line break: the break's '=' takes the last of QP_LINE_MAX.
constexpr size_t SOFT_LINE_CONTENT = QP_LINE_MAX - 1;

// A byte that stands for itself wherever it falls on a line but the first column (rule 2: the
// printable characters but '='; a blank too, while something other than a line end follows it).
constexpr bool Plain(unsigned char b) {
    return b >= 32 && b <= 126 && b != '=';
}

// Copies the bytes from `p` on that are Plain, at most `cap` of them, to `out` and returns how
// many. Reads only inside [p, end). It stores 16 bytes at a time, up to 15 of them past the run
// (the next output overwrites them), and only while 16 bytes of input are left: the output room
// of six characters per byte left (QuotedPrintableMaxSize) holds them.
size_t CopyPlainRun(const char* p, const char* end, size_t cap, char* out) {
    size_t n = 0;
#if defined(__SSE2__)
    // Signed compares: the bytes of 0x80 and above are negative, so "below ' '" takes them too.
    const __m128i blank = _mm_set1_epi8(' ');
    const __m128i tilde = _mm_set1_epi8('~');
    const __m128i equals = _mm_set1_epi8('=');
    while (n < cap && end - (p + n) >= 16) {
        const __m128i v = _mm_loadu_si128(reinterpret_cast<const __m128i*>(p + n));
        _mm_storeu_si128(reinterpret_cast<__m128i*>(out + n), v);
        const __m128i other =
            _mm_or_si128(_mm_or_si128(_mm_cmplt_epi8(v, blank), _mm_cmpgt_epi8(v, tilde)),
                         _mm_cmpeq_epi8(v, equals));
        const auto mask = static_cast<unsigned>(_mm_movemask_epi8(other));
        if (mask != 0) {
            n += static_cast<size_t>(std::countr_zero(mask));
            return n < cap ? n : cap;
        }
        n += 16;
    }
    if (n >= cap)
        return cap;
#endif
    for (; n < cap && p + n < end && Plain(static_cast<unsigned char>(p[n])); ++n)
        out[n] = p[n];
    return n;
}

// The first byte from `p` on that is not Plain, or `end`.
const char* PlainEndOfSse2(const char* p, const char* end) {
#if defined(__SSE2__)
    const __m128i blank = _mm_set1_epi8(' ');
    const __m128i tilde = _mm_set1_epi8('~');
    const __m128i equals = _mm_set1_epi8('=');
    const auto other = [&](const char* at) {
        const __m128i v = _mm_loadu_si128(reinterpret_cast<const __m128i*>(at));
        return _mm_or_si128(_mm_or_si128(_mm_cmplt_epi8(v, blank), _mm_cmpgt_epi8(v, tilde)),
                            _mm_cmpeq_epi8(v, equals));
    };
    // Four blocks at a time, their bytes' marks in one word.
    const auto marks = [&](const char* at) {
        return static_cast<unsigned>(_mm_movemask_epi8(other(at)));
    };
    for (; end - p >= 64; p += 64) {
        const uint64_t mask = uint64_t{marks(p)} | uint64_t{marks(p + 16)} << 16 |
                              uint64_t{marks(p + 32)} << 32 | uint64_t{marks(p + 48)} << 48;
        if (mask != 0)
            return p + std::countr_zero(mask);
    }
    for (; end - p >= 16; p += 16) {
        const auto mask = static_cast<unsigned>(_mm_movemask_epi8(other(p)));
        if (mask != 0)
            return p + std::countr_zero(mask);
    }
#endif
    while (p < end && Plain(static_cast<unsigned char>(*p)))
        ++p;
    return p;
}

#if defined(__x86_64__)
// The same search, 64 bytes a step in two AVX2 registers, for the processors that have them.
[[gnu::target("avx2")]] inline uint32_t OtherMarksAvx2(const char* at) {
    const __m256i v = _mm256_loadu_si256(reinterpret_cast<const __m256i*>(at));
    // Signed compares: the bytes of 0x80 and above are negative, so below ' ' too.
    const __m256i other =
        _mm256_or_si256(_mm256_or_si256(_mm256_cmpgt_epi8(_mm256_set1_epi8(' '), v),
                                        _mm256_cmpgt_epi8(v, _mm256_set1_epi8('~'))),
                        _mm256_cmpeq_epi8(v, _mm256_set1_epi8('=')));
    return static_cast<uint32_t>(_mm256_movemask_epi8(other));
}

[[gnu::target("avx2")]] const char* PlainEndOfAvx2(const char* p, const char* end) {
    for (; end - p >= 64; p += 64) {
        const uint64_t mask = uint64_t{OtherMarksAvx2(p)} | uint64_t{OtherMarksAvx2(p + 32)} << 32;
        if (mask != 0)
            return p + std::countr_zero(mask);
    }
    return PlainEndOfSse2(p, end);
}
#endif

const char* PlainEnd(const char* p, const char* end) {
#if defined(__x86_64__)
    static const bool avx2 = Base64PathAvailable(Base64Path::Avx2);
    if (avx2)
        return PlainEndOfAvx2(p, end);
#endif
    return PlainEndOfSse2(p, end);
}

// A byte that is encoded as "=XX" wherever it falls, with no line end for its neighbour: '=', a
// control character other than TAB, CR and LF, and the bytes of 0x7F and above.
constexpr bool Escaped(unsigned char b) {
    return (b < 32 && b != '\t' && b != '\r' && b != '\n') || b == '=' || b > 126;
}

// Where the encoder's characters go: into the caller's room, or only counted.
struct Written {
    char* out;
    void Put(const char* text, size_t length) {
        std::memcpy(out, text, length);
        out += length;
    }
    void Put(char c) { *out++ = c; }
    // The Plain run at `p` as it is, at most `cap` bytes of it: how many.
    size_t PlainRun(const char* p, const char* end, size_t cap) {
        return CopyPlainRun(p, end, cap, out);
    }
    void Skip(size_t n) { out += n; } // the run that PlainRun put
};

struct Counted {
    size_t count = 0;
    // The first byte not Plain from the last place searched on: the runs from every place up to
    // it end there, and one from it is empty.
    const char* plainEnd = nullptr;
    void Put(const char* /*text*/, size_t length) { count += length; }
    void Put(char /*c*/) { ++count; }
    size_t PlainRun(const char* p, const char* end, size_t cap) {
        if (plainEnd == nullptr || p > plainEnd)
            plainEnd = PlainEnd(p, end);
        const auto n = static_cast<size_t>(plainEnd - p);
        return n < cap ? n : cap;
    }
    void Skip(size_t n) { count += n; }
};

// The encoder's state while it runs over one piece, and where its characters go.
template <typename Out> struct Encoder {
    size_t column;
    char pendingBlank; // a blank or TAB whose form depends on what follows it (rule 3)
    bool afterCR;
    Out out;

    // Rule 2: printable characters stand for themselves, except '=' and a leading '-'.
    bool Literal(unsigned char b) const {
        return b >= 33 && b <= 126 && b != '=' && !(b == '-' && column == 0);
    }

    void Token(unsigned char b, bool literal) {
        const size_t width = literal ? 1 : 3;
        if (column + width > SOFT_LINE_CONTENT) {
            out.Put("=\r\n", 3); // rule 5: a soft line break
            column = 0;
            literal = literal && Literal(b);
        }
        if (literal) {
            out.Put(static_cast<char>(b));
            column += 1;
            return;
        }
        const char hex[3] = {'=', HEX[b >> 4], HEX[b & 0x0F]};
        out.Put(hex, 3);
        column += 3;
    }

    void FlushBlank(bool beforeLineEnd) {
        if (pendingBlank == 0)
            return;
        const auto b = static_cast<unsigned char>(pendingBlank);
        pendingBlank = 0;
        Token(b, !beforeLineEnd);
    }

    void HardBreak() {
        FlushBlank(true);
        out.Put("\r\n", 2);
        column = 0;
    }

    // One byte of the text, a line end or not, the careful way.
    void Byte(char c) {
        const bool lfOfCR = afterCR && c == '\n';
        afterCR = false;
        if (lfOfCR)
            return;
        if (c == '\r' || c == '\n') {
            HardBreak();
            afterCR = c == '\r';
            return;
        }
        const auto b = static_cast<unsigned char>(c);
        FlushBlank(false);
        if (b == ' ' || b == '\t') {
            // Rule 3: a blank is literal unless a line end follows, which is not known yet.
            pendingBlank = c;
            return;
        }
        Token(b, Literal(b));
    }

    // Puts the run of bytes at `p` that go out as they are on the current line and returns its
    // length: none while a blank is held back or where a '-' would begin the line, and never a
    // blank last (what follows it decides its form). The soft line break that ends a full line
    // is the careful way's.
    size_t Run(const char* p, const char* end) {
        if (pendingBlank != 0 || (column == 0 && *p == '-'))
            return 0;
        size_t n = out.PlainRun(p, end, SOFT_LINE_CONTENT - column);
        if (n > 0 && p[n - 1] == ' ')
            --n;
        out.Skip(n);
        column += n;
        afterCR = afterCR && n == 0;
        return n;
    }

    // Counts whole lines of a run of Plain bytes at once, from a line with no blank held back
    // (and no '-' at its start) on, and returns how many bytes they took. Inside such a run each
    // byte takes one column, so a line takes the bytes that fill it to SOFT_LINE_CONTENT and its
    // soft break comes with the byte after them, which begins the next line: as "=20" for a blank
    // (and the byte after it then follows on that line), as "=2D" for a '-', as itself otherwise.
    // A run that ends in an Escaped byte goes on past it while both fit on the line. What is left
    // is the careful way's: a line end and the line before it, a soft break at an Escaped byte or
    // a TAB, a blank before another.
    size_t Lines(const char* p, const char* end) {
        if (pendingBlank != 0 || (column == 0 && *p == '-'))
            return 0;
        const char* q = p;
        const char* stop = q + out.PlainRun(q, end, static_cast<size_t>(end - q));
        for (;;) {
            const size_t room = SOFT_LINE_CONTENT - column;
            const auto left = static_cast<size_t>(stop - q);
            if (left < room + 2) {
                // The rest of the run, and the byte that ends it when that is Escaped, on this
                // line if they fit there (and the Escaped bytes right after it, such as the rest
                // of a UTF-8 character, while they fit too); then the next run.
                if (stop == end || !Escaped(static_cast<unsigned char>(*stop)) ||
                    column + left + 3 > SOFT_LINE_CONTENT)
                    break;
                out.Skip(left + 3);
                column += left + 3;
                q = stop + 1;
                while (q != end && Escaped(static_cast<unsigned char>(*q)) &&
                       column + 3 <= SOFT_LINE_CONTENT) {
                    out.Skip(3);
                    column += 3;
                    ++q;
                }
                if (q == end)
                    break;
                stop = q + out.PlainRun(q, end, static_cast<size_t>(end - q));
                continue;
            }
            const char first = q[room];
            size_t taken = room + 1;
            size_t width = 1;
            if (first == ' ') {
                if (q[room + 1] == ' ')
                    break;
                taken += 1;
                width = 3 + 1;
            } else if (first == '-') {
                width = 3;
            }
            out.Skip(room + 3 + width);
            column = width;
            q += taken;
        }
        if (q != p)
            afterCR = false;
        return static_cast<size_t>(q - p);
    }
};

template <typename Out>
Encoder<Out> RunOver(const QuotedPrintableState& state, std::string_view piece, Out out) {
    Encoder<Out> e{state.column, state.pendingBlank, state.afterCR, out};
    const char* p = piece.data();
    const char* const end = p + piece.size();
    while (p < end) {
        if constexpr (std::is_same_v<Out, Counted>)
            p += e.Lines(p, end);
        if (p == end)
            break;
        const size_t run = e.Run(p, end);
        if (run == 0)
            e.Byte(*p++);
        p += run;
    }
    return e;
}

} // namespace

size_t QuotedPrintableEncode(QuotedPrintableState& state, std::string_view piece,
                             std::span<char> out) {
    if (out.size() < QuotedPrintableMaxSize(piece.size()))
        return 0;
    const Encoder<Written> e = RunOver(state, piece, Written{out.data()});
    state = {e.column, e.pendingBlank, e.afterCR};
    return static_cast<size_t>(e.out.out - out.data());
}

size_t QuotedPrintableCount(QuotedPrintableState& state, std::string_view piece) {
    const Encoder<Counted> e = RunOver(state, piece, Counted{});
    state = {e.column, e.pendingBlank, e.afterCR};
    return e.out.count;
}

size_t QuotedPrintableFinish(QuotedPrintableState& state, std::span<char> out) {
    if (out.size() < QP_FINISH_MAX)
        return 0;
    Encoder<Written> e{state.column, state.pendingBlank, state.afterCR, Written{out.data()}};
    e.FlushBlank(true);
    state = QuotedPrintableState{};
    return static_cast<size_t>(e.out.out - out.data());
}

size_t QuotedPrintableFinishCount(QuotedPrintableState& state) {
    Encoder<Counted> e{state.column, state.pendingBlank, state.afterCR, Counted{}};
    e.FlushBlank(true);
    state = QuotedPrintableState{};
    return e.out.count;
}
