// The base64 encoder (RFC 2045 6.8, RFC 4648 4): one encoding at a time in the process, input
// taken through a 256-byte staging block, text written straight into the caller's buffer.
#include "encoding/base64.h"

#include "platform/time.h"
#include "platform/tracelib.h"

#include <algorithm>
#include <array>
#include <atomic>
#include <cstring>

namespace {

// Input is copied in blocks of this size into the process-wide state. 256 bytes are 85 groups
// and one byte, so groups straddle blocks and the byte-wise path below takes those.
constexpr int32_t STAGING_SIZE = 256;
constexpr int END_OF_INPUT = -1;
constexpr unsigned int CLAIM_POLL_MS = 100;
constexpr char PAD = '=';

// Every line holds whole groups of four characters, so a break can only fall between groups.
static_assert(BASE64_LINE_LENGTH % 4 == 0);
constexpr int32_t GROUPS_PER_LINE = BASE64_LINE_LENGTH / 4;

constexpr char ALPHABET[] = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+/";
static_assert(sizeof(ALPHABET) == 64 + 1);

// The two characters of every 12-bit half of a group, from the same alphabet: the block-wise
// path writes a group with two look-ups instead of four.
constexpr auto PAIRS = [] {
    std::array<std::array<char, 2>, 4096> pairs{};
    for (size_t i = 0; i < pairs.size(); ++i)
        pairs[i] = {ALPHABET[i >> 6], ALPHABET[i & 0x3F]};
    return pairs;
}();

// The encoder's working state, once per process. Touched only while `busy` is held; every
// encoding leaves it at the rest values below.
struct EncoderState {
    char alphabet[64];
    unsigned char staging[STAGING_SIZE];
    int32_t stagingCount = 0;              // valid bytes in `staging`
    int32_t stagingPos = STAGING_SIZE;     // next byte to take: at rest the first request refills
    const unsigned char* source = nullptr; // first byte not yet copied into `staging`
    int32_t remaining = 0;                 // bytes not yet copied; below 0 after the last block
    uint32_t endOfInput = 0;
    char* out = nullptr;
    int32_t column = 0; // characters on the current output line
};

EncoderState state;
std::atomic_flag busy = ATOMIC_FLAG_INIT;

// One byte of input, 0 to 255, or END_OF_INPUT; refills the staging block when it is used up.
int NextByte(EncoderState& s) {
    if (s.stagingPos < s.stagingCount)
        return s.staging[s.stagingPos++];
    if (s.endOfInput != 0)
        return END_OF_INPUT;
    if (s.remaining <= 0) {
        s.endOfInput = 1;
        return END_OF_INPUT;
    }
    const int32_t take = std::min(s.remaining, STAGING_SIZE);
    std::memcpy(s.staging, s.source, static_cast<size_t>(take));
    s.stagingCount = take;
    // The pointer moves by what was copied, never past the end of the caller's input.
    s.source += take;
    s.remaining -= STAGING_SIZE;
    s.stagingPos = 1;
    return s.staging[0];
}

// Starts a new line when the current one is full; a break is written only before a further
// character, so the text never ends in an empty line.
void BreakIfFull(EncoderState& s) {
    if (s.column < BASE64_LINE_LENGTH)
        return;
    *s.out++ = '\r';
    *s.out++ = '\n';
    s.column = 0;
}

// Writes the four characters of one group of `count` (1 to 3) bytes, padded with '='.
void WriteGroup(EncoderState& s, unsigned b0, unsigned b1, unsigned b2, int count) {
    BreakIfFull(s);
    char* o = s.out;
    o[0] = s.alphabet[b0 >> 2];
    o[1] = s.alphabet[((b0 & 0x03) << 4) | (b1 >> 4)];
    o[2] = count > 1 ? s.alphabet[((b1 & 0x0F) << 2) | (b2 >> 6)] : PAD;
    o[3] = count > 2 ? s.alphabet[b2 & 0x3F] : PAD;
    s.out += 4;
    s.column += 4;
}

// Whole groups while the staging block holds three bytes or more: the common case, without a
// request per byte. Runs up to the end of the current line at a time, so the inner loop has no
// line test; the text is the same as the byte-wise path would write.
void EncodeStagedGroups(EncoderState& s) {
    while (s.stagingCount - s.stagingPos >= 3) {
        BreakIfFull(s);
        const int32_t available = (s.stagingCount - s.stagingPos) / 3;
        const int32_t room = GROUPS_PER_LINE - s.column / 4;
        const int32_t groups = std::min(available, room);
        const unsigned char* in = s.staging + s.stagingPos;
        char* o = s.out;
        for (int32_t g = 0; g < groups; ++g, in += 3, o += 4) {
            const uint32_t v = (uint32_t{in[0]} << 16) | (uint32_t{in[1]} << 8) | in[2];
            std::memcpy(o, PAIRS[v >> 12].data(), 2);
            std::memcpy(o + 2, PAIRS[v & 0xFFF].data(), 2);
        }
        s.stagingPos += 3 * groups;
        s.out = o;
        s.column += 4 * groups;
    }
}

void Encode(EncoderState& s) {
    for (;;) {
        EncodeStagedGroups(s);
        // A group that straddles two staging blocks, or the last, short one.
        unsigned b[3] = {0, 0, 0};
        int count = 0;
        bool ended = false;
        while (count < 3) {
            const int byte = NextByte(s);
            if (byte == END_OF_INPUT) {
                ended = true;
                break;
            }
            b[count++] = static_cast<unsigned>(byte);
        }
        if (count == 0)
            return;
        WriteGroup(s, b[0], b[1], b[2], count);
        if (ended)
            return;
    }
}

void ReturnToRest(EncoderState& s) {
    s.column = 0;
    s.stagingPos = STAGING_SIZE;
    s.stagingCount = 0;
    s.endOfInput = 0;
}

} // namespace

bool Base64Encode(char* destination, const unsigned char* source, int32_t length) {
    // The state is process-wide, so a second caller waits for the first to finish; the poll is
    // coarse because encodings are short and rare (credentials, attachment chunks).
    while (busy.test_and_set(std::memory_order_acquire))
        platform::Sleep(CLAIM_POLL_MS);

    EncoderState& s = state;
    s.source = source;
    s.remaining = length;
    if (destination == nullptr) {
        // The kernel's own debug print, not a trace zone: the caller has broken the contract.
        platform::dprintf("%hs", "Destination is a null pointer!! Abort.\r\n");
        busy.clear(std::memory_order_release);
        return false;
    }
    s.out = destination;
    std::memcpy(s.alphabet, ALPHABET, sizeof(s.alphabet));

    Encode(s);
    *s.out++ = '\r';
    *s.out++ = '\n';
    *s.out = '\0';

    ReturnToRest(s);
    busy.clear(std::memory_order_release);
    return true;
}
