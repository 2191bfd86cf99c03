// The SSSE3, AVX2 and AVX-512 VBMI inner loops of the base64 encoder. One step spreads each group
// of three bytes over a 32-bit lane, cuts the lane into its four 6-bit values with two multiplies,
// and turns each value into its character by adding the offset of its range of the alphabet (RFC
// 4648, table 1: 'A'..'Z', 'a'..'z', '0'..'9', '+', '/'), looked up by a byte shuffle.
//
// Every function here carries its instruction set as a target attribute instead of a compiler
// flag for the file, so that nothing of it runs unless the caller has checked the processor.
//
// Built for x86 only; other processors have base64_neon.cpp instead.
#include "encoding/base64_lines.h"

#include <algorithm>
#include <array>
#include <cstddef>
#include <immintrin.h>

namespace {

// A byte shuffle that spreads the groups of three bytes b0 b1 b2 at `first`, `first` + 3, ... of a
// 16-byte lane over four 32-bit lanes as b1 b0 b2 b1: the little-endian 16-bit halves are then
// b0:b1 and b1:b2, in which each 6-bit value lies whole.
constexpr std::array<char, 16> Spread(int first) {
    std::array<char, 16> shuffle{};
    for (int group = 0; group < 4; ++group) {
        const int at = first + 3 * group;
        const int spread[4] = {at + 1, at, at + 2, at + 1};
        for (int k = 0; k < 4; ++k)
            shuffle[4 * static_cast<size_t>(group) + static_cast<size_t>(k)] =
                static_cast<char>(spread[k]);
    }
    return shuffle;
}
constexpr std::array<char, 16> SPREAD_FROM_START = Spread(0); // the lane's bytes 0 to 11
constexpr std::array<char, 16> SPREAD_FROM_FOUR = Spread(4);  // the lane's bytes 4 to 15

[[gnu::target("ssse3")]] inline __m128i Load(const std::array<char, 16>& bytes) {
    return _mm_loadu_si128(reinterpret_cast<const __m128i*>(bytes.data()));
}

// The offset that turns a 6-bit value into its character, by the index that Characters forms:
// 13 for 'A'..'Z', 0 for 'a'..'z', 1 to 10 for '0'..'9', 11 for '+', 12 for '/'.
[[gnu::target("ssse3")]] inline __m128i Offsets() {
    return _mm_setr_epi8('a' - 26, '0' - 52, '0' - 52, '0' - 52, '0' - 52, '0' - 52, '0' - 52,
                         '0' - 52, '0' - 52, '0' - 52, '0' - 52, '+' - 62, '/' - 63, 'A', 0, 0);
}

// Spread lanes b1 b0 b2 b1 into the four 6-bit values of each group, one per byte, in order.
// The high 16-bit half b1:b2 holds the third value at bits 6..11 and the fourth at 0..5; the low
// half b0:b1 the first at bits 10..15 and the second at 4..9. A high multiply moves the first and
// third down to bit 0, a low multiply the second and fourth up to bit 8.
[[gnu::target("ssse3")]] inline __m128i Sextets(__m128i spread) {
    const __m128i firstThird = _mm_and_si128(spread, _mm_set1_epi32(0x0FC0FC00));
    const __m128i secondFourth = _mm_and_si128(spread, _mm_set1_epi32(0x003F03F0));
    return _mm_or_si128(_mm_mulhi_epu16(firstThird, _mm_set1_epi32(0x04000040)),
                        _mm_mullo_epi16(secondFourth, _mm_set1_epi32(0x01000010)));
}

[[gnu::target("ssse3")]] inline __m128i Characters(__m128i sextets) {
    // 52..63 become 1..12, everything below 52 becomes 0; then below 26 becomes 13.
    __m128i index = _mm_subs_epu8(sextets, _mm_set1_epi8(51));
    const __m128i upper = _mm_cmpgt_epi8(_mm_set1_epi8(26), sextets);
    index = _mm_or_si128(index, _mm_and_si128(upper, _mm_set1_epi8(13)));
    return _mm_add_epi8(sextets, _mm_shuffle_epi8(Offsets(), index));
}

[[gnu::target("ssse3")]] inline void Step(char* out, const unsigned char* lane, __m128i spread) {
    const __m128i bytes = _mm_loadu_si128(reinterpret_cast<const __m128i*>(lane));
    const __m128i text = Characters(Sextets(_mm_shuffle_epi8(bytes, spread)));
    _mm_storeu_si128(reinterpret_cast<__m128i*>(out), text);
}

// The same three steps on two 16-byte lanes at once.
[[gnu::target("avx2")]] inline __m256i Both(__m128i lane) {
    return _mm256_broadcastsi128_si256(lane);
}

[[gnu::target("avx2")]] inline __m256i Sextets(__m256i spread) {
    const __m256i firstThird = _mm256_and_si256(spread, _mm256_set1_epi32(0x0FC0FC00));
    const __m256i secondFourth = _mm256_and_si256(spread, _mm256_set1_epi32(0x003F03F0));
    return _mm256_or_si256(_mm256_mulhi_epu16(firstThird, _mm256_set1_epi32(0x04000040)),
                           _mm256_mullo_epi16(secondFourth, _mm256_set1_epi32(0x01000010)));
}

[[gnu::target("avx2")]] inline __m256i Characters(__m256i sextets) {
    __m256i index = _mm256_subs_epu8(sextets, _mm256_set1_epi8(51));
    const __m256i upper = _mm256_cmpgt_epi8(_mm256_set1_epi8(26), sextets);
    index = _mm256_or_si256(index, _mm256_and_si256(upper, _mm256_set1_epi8(13)));
    return _mm256_add_epi8(sextets, _mm256_shuffle_epi8(Both(Offsets()), index));
}

// Eight groups: four from the 16 bytes at `low`, four from the 16 bytes at `high`.
[[gnu::target("avx2")]] inline void Step(char* out, const unsigned char* low,
                                         const unsigned char* high, __m256i spread) {
    const __m256i bytes = _mm256_inserti128_si256(
        _mm256_castsi128_si256(_mm_loadu_si128(reinterpret_cast<const __m128i*>(low))),
        _mm_loadu_si128(reinterpret_cast<const __m128i*>(high)), 1);
    const __m256i text = Characters(Sextets(_mm256_shuffle_epi8(bytes, spread)));
    _mm256_storeu_si256(reinterpret_cast<__m256i*>(out), text);
}

// The fewest groups each run takes. Every load of 16 bytes must lie inside the run's `3 * groups`
// input bytes: the SSSE3 run's first load needs 16 of them, the AVX2 run's first pair 28.
constexpr int32_t SSSE3_MIN_GROUPS = 6;
constexpr int32_t AVX2_MIN_GROUPS = 10;

// A run writes exactly the `4 * groups` characters of `groups` groups at `in`, at least the
// minimum above. The first step takes its lane's first 12 bytes; every later one loads from 4
// bytes before its groups and takes the last 12, so no load reaches past the run's end. The last
// step is moved back to end on the last group: it writes some characters a second time, with the
// same values.
[[gnu::target("ssse3"), gnu::always_inline]] inline void
RunSsse3(char* out, const unsigned char* in, int32_t groups) {
    const unsigned char* const end = in + 3 * static_cast<std::ptrdiff_t>(groups);
    char* const outEnd = out + 4 * static_cast<std::ptrdiff_t>(groups);
    Step(out, in, Load(SPREAD_FROM_START));
    const __m128i spread = Load(SPREAD_FROM_FOUR);
    const unsigned char* p = in + 12;
    char* o = out + 16;
    for (; end - p >= 12; p += 12, o += 16)
        Step(o, p - 4, spread);
    if (p < end)
        Step(outEnd - 16, end - 16, spread);
}

[[gnu::target("avx2"), gnu::always_inline]] inline void RunAvx2(char* out, const unsigned char* in,
                                                                int32_t groups) {
    const unsigned char* const end = in + 3 * static_cast<std::ptrdiff_t>(groups);
    char* const outEnd = out + 4 * static_cast<std::ptrdiff_t>(groups);
    Step(out, in, in + 12, Both(Load(SPREAD_FROM_START)));
    const __m256i spread = Both(Load(SPREAD_FROM_FOUR));
    const unsigned char* p = in + 24;
    char* o = out + 32;
    for (; end - p >= 24; p += 24, o += 32)
        Step(o, p - 4, p + 8, spread);
    if (p < end)
        Step(outEnd - 32, end - 28, end - 16, spread);
}

constexpr int32_t GROUPS_PER_LINE = BASE64_LINE_LENGTH / 4;

// A whole line, 54 bytes into 72 characters, as RunAvx2 would write it: its three steps spelt out.
static_assert(GROUPS_PER_LINE == 18);
[[gnu::target("avx2"), gnu::always_inline]] inline void LineAvx2(char* out,
                                                                 const unsigned char* in) {
    const __m256i spread = Both(Load(SPREAD_FROM_FOUR));
    Step(out, in, in + 12, Both(Load(SPREAD_FROM_START)));
    Step(out + 32, in + 20, in + 32, spread);
    Step(out + 40, in + 26, in + 38, spread);
}

// A piece of a line of `count` groups, on the widest run that takes it.
[[gnu::target("ssse3"), gnu::always_inline]] inline void
PieceSsse3(char* out, const unsigned char* in, int32_t count) {
    if (count >= SSSE3_MIN_GROUPS)
        RunSsse3(out, in, count);
    else
        Base64GroupsScalar(out, in, count);
}

[[gnu::target("avx2"), gnu::always_inline]] inline void
PieceAvx2(char* out, const unsigned char* in, int32_t count) {
    if (count >= AVX2_MIN_GROUPS)
        RunAvx2(out, in, count);
    else
        PieceSsse3(out, in, count);
}

// ---- AVX-512 VBMI: 48 bytes into 64 characters a step -------------------------------------------

// The byte permutation that spreads the 16 groups of a 48-byte lane over the 16 32-bit lanes of a
// register, each as b1 b0 b2 b1 as Spread makes them.
constexpr std::array<char, 64> SpreadWide() {
    std::array<char, 64> spread{};
    for (size_t group = 0; group < 16; ++group) {
        const size_t at = 3 * group;
        const size_t bytes[4] = {at + 1, at, at + 2, at + 1};
        for (size_t k = 0; k < 4; ++k)
            spread[4 * group + k] = static_cast<char>(bytes[k]);
    }
    return spread;
}
constexpr std::array<char, 64> SPREAD_WIDE = SpreadWide();
constexpr char ALPHABET[] = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+/";

// Sixteen groups. In each spread 32-bit lane the four 6-bit values start at bits 10, 4, 22 and
// 16 (see Sextets); a multishift moves each one to a byte of its own, and a byte permutation,
// which reads only an index's low six bits, looks them all up in the alphabet at once. The load
// is masked to the 48 bytes, so nothing past them is read.
[[gnu::target("avx2,avx512f,avx512bw,avx512vbmi")]] inline void StepVbmi(char* out,
                                                                         const unsigned char* in) {
    // The zero-masked forms with every lane selected: the plain ones leave GCC 12 warning of an
    // undefined register that they never read.
    constexpr __mmask64 ALL = ~__mmask64{0};
    constexpr __mmask64 FORTY_EIGHT = (__mmask64{1} << 48) - 1;
    const __m512i bytes = _mm512_maskz_loadu_epi8(FORTY_EIGHT, in);
    const __m512i spread = _mm512_maskz_permutexvar_epi8(
        ALL, _mm512_loadu_si512(reinterpret_cast<const void*>(SPREAD_WIDE.data())), bytes);
    const __m512i sextets =
        _mm512_maskz_multishift_epi64_epi8(ALL, _mm512_set1_epi64(0x3036242a1016040a), spread);
    const __m512i text = _mm512_maskz_permutexvar_epi8(
        ALL, sextets, _mm512_loadu_si512(reinterpret_cast<const void*>(ALPHABET)));
    _mm512_storeu_si512(reinterpret_cast<void*>(out), text);
}

// A whole line: its first 64 characters from bytes 0 to 47, its last 64 from bytes 6 to 53; the
// 56 between are written twice, with the same values.
[[gnu::target("avx2,avx512f,avx512bw,avx512vbmi"), gnu::always_inline]] inline void
LineVbmi(char* out, const unsigned char* in) {
    StepVbmi(out, in);
    StepVbmi(out + 8, in + 6);
}

} // namespace

// Whole lines, the common case, as runs whose steps the compiler knows, without a call that would
// cost it the constants in its registers; then the pieces of lines that are left, which only the
// end of an input has. The text is the same as Base64LinesScalar writes.
[[gnu::target("ssse3")]] Base64Text Base64LinesSsse3(Base64Text at, const unsigned char* in,
                                                     int32_t groups) {
    while (groups >= GROUPS_PER_LINE && at.column % BASE64_LINE_LENGTH == 0) {
        BreakIfFull(at);
        RunSsse3(at.out, in, GROUPS_PER_LINE);
        Advance(at, in, groups, GROUPS_PER_LINE);
    }
    while (groups > 0) {
        BreakIfFull(at);
        const int32_t piece = std::min(groups, GROUPS_PER_LINE - at.column / 4);
        PieceSsse3(at.out, in, piece);
        Advance(at, in, groups, piece);
    }
    return at;
}

[[gnu::target("avx2")]] Base64Text Base64LinesAvx2(Base64Text at, const unsigned char* in,
                                                   int32_t groups) {
    while (groups >= GROUPS_PER_LINE && at.column % BASE64_LINE_LENGTH == 0) {
        BreakIfFull(at);
        LineAvx2(at.out, in);
        Advance(at, in, groups, GROUPS_PER_LINE);
    }
    while (groups > 0) {
        BreakIfFull(at);
        const int32_t piece = std::min(groups, GROUPS_PER_LINE - at.column / 4);
        PieceAvx2(at.out, in, piece);
        Advance(at, in, groups, piece);
    }
    return at;
}

[[gnu::target("avx2,avx512f,avx512bw,avx512vbmi")]] Base64Text
Base64LinesAvx512Vbmi(Base64Text at, const unsigned char* in, int32_t groups) {
    while (groups >= GROUPS_PER_LINE && at.column % BASE64_LINE_LENGTH == 0) {
        BreakIfFull(at);
        LineVbmi(at.out, in);
        Advance(at, in, groups, GROUPS_PER_LINE);
    }
    while (groups > 0) {
        BreakIfFull(at);
        const int32_t piece = std::min(groups, GROUPS_PER_LINE - at.column / 4);
        PieceAvx2(at.out, in, piece);
        Advance(at, in, groups, piece);
    }
    return at;
}

// The compiler's own processor check: it reads CPUID and, for AVX2, whether the system saves the
// 256-bit registers (XGETBV), without a call into the host system.
Base64LinesLoop Base64VectorLines(Base64Path path) {
    if (path == Base64Path::Ssse3 && __builtin_cpu_supports("ssse3"))
        return Base64LinesSsse3;
    if (path == Base64Path::Avx2 && __builtin_cpu_supports("avx2"))
        return Base64LinesAvx2;
    // AVX-512 with its byte permutations (VBMI) and byte masks (BW); the check includes that the
    // system saves the 512-bit registers.
    if (path == Base64Path::Avx512Vbmi && __builtin_cpu_supports("avx512vbmi") &&
        __builtin_cpu_supports("avx512bw"))
        return Base64LinesAvx512Vbmi;
    return nullptr;
}
