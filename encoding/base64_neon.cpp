// The base64 encoder's vector loop on ARM, built for every processor but x86 (which has its own
// loops in base64_vector.cpp). On AArch64, where NEON is always there, one step loads 48 bytes
// deinterleaved into the first, second and third bytes of 16 groups, forms the four 6-bit values
// of each with shifts and inserts, looks all four up in the 64-character alphabet at once (a
// four-register table look-up) and stores the 64 characters interleaved again. Elsewhere (32-bit
// ARM, where NEON is optional, and any other processor) the build has no vector loop and the
// scalar one runs.
#include "encoding/base64_lines.h"

#if defined(__aarch64__)

#include <algorithm>
#include <arm_neon.h>
#include <cstddef>

namespace {

constexpr unsigned char ALPHABET[64 + 1] =
    "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+/";

constexpr int32_t GROUPS_PER_STEP = 16;
constexpr int32_t GROUPS_PER_LINE = BASE64_LINE_LENGTH / 4;
static_assert(GROUPS_PER_LINE >= GROUPS_PER_STEP);

// 16 groups at `in` into their 64 characters at `out`.
inline void Step(char* out, const unsigned char* in, const uint8x16x4_t& alphabet) {
    const uint8x16x3_t bytes = vld3q_u8(in);
    const uint8x16_t low6 = vdupq_n_u8(0x3F);
    uint8x16x4_t sextets;
    sextets.val[0] = vshrq_n_u8(bytes.val[0], 2);
    sextets.val[1] = vandq_u8(vsliq_n_u8(vshrq_n_u8(bytes.val[1], 4), bytes.val[0], 4), low6);
    sextets.val[2] = vandq_u8(vsliq_n_u8(vshrq_n_u8(bytes.val[2], 6), bytes.val[1], 2), low6);
    sextets.val[3] = vandq_u8(bytes.val[2], low6);
    uint8x16x4_t text;
    for (size_t k = 0; k < 4; ++k)
        text.val[k] = vqtbl4q_u8(alphabet, sextets.val[k]);
    vst4q_u8(reinterpret_cast<uint8_t*>(out), text);
}

// A piece of a line of `count` groups: steps of 16, the last moved back to end on the last group
// (it writes some characters a second time, with the same values), so no load or store reaches
// past the piece; a piece shorter than a step goes a group at a time.
inline void Piece(char* out, const unsigned char* in, int32_t count, const uint8x16x4_t& alphabet) {
    if (count < GROUPS_PER_STEP) {
        Base64GroupsScalar(out, in, count);
        return;
    }
    int32_t done = 0;
    for (; count - done >= GROUPS_PER_STEP; done += GROUPS_PER_STEP)
        Step(out + 4 * static_cast<std::ptrdiff_t>(done),
             in + 3 * static_cast<std::ptrdiff_t>(done), alphabet);
    if (done < count) {
        const int32_t last = count - GROUPS_PER_STEP;
        Step(out + 4 * static_cast<std::ptrdiff_t>(last),
             in + 3 * static_cast<std::ptrdiff_t>(last), alphabet);
    }
}

} // namespace

// The text is the same as Base64LinesScalar writes.
Base64Text Base64LinesNeon(Base64Text at, const unsigned char* in, int32_t groups) {
    const uint8x16x4_t alphabet = vld1q_u8_x4(ALPHABET);
    while (groups > 0) {
        BreakIfFull(at);
        const int32_t piece = std::min(groups, GROUPS_PER_LINE - at.column / 4);
        Piece(at.out, in, piece, alphabet);
        Advance(at, in, groups, piece);
    }
    return at;
}

Base64LinesLoop Base64VectorLines(Base64Path path) {
    return path == Base64Path::Neon ? Base64LinesNeon : nullptr;
}

#else

Base64LinesLoop Base64VectorLines(Base64Path) {
    return nullptr;
}

#endif
