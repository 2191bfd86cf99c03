// The base64 encoder (RFC 2045 6.8, RFC 4648 4): one encoding at a time in the process, input
// taken through a 256-byte staging block, text written straight into the caller's buffer. The
// lines of each block are written by the widest inner loop the processor runs (base64_lines.h).
#include "encoding/base64.h"

#include "encoding/base64_lines.h"
#include "encoding/base64_paths.h"
#include "platform/time.h"
#include "platform/tracelib.h"

#include <algorithm>
#include <array>
#include <atomic>
#include <cstring>

namespace {

// The process-wide staging block that input is copied into.
constexpr int32_t STAGING_SIZE = 256;
constexpr int END_OF_INPUT = -1;
constexpr unsigned int CLAIM_POLL_MS = 100;
constexpr char PAD = '=';

// Every line holds whole groups of four characters, so a break can only fall between groups.
static_assert(BASE64_LINE_LENGTH % 4 == 0);
constexpr int32_t GROUPS_PER_LINE = BASE64_LINE_LENGTH / 4;

// Input is copied into the staging block this many bytes at a time: the most whole lines (54
// bytes each) that fit. A block then never splits a group or a line, so every line but the last
// is one run for the vector loops, and only the input's last one or two bytes go through the
// byte-wise path.
constexpr int32_t STAGING_FILL = STAGING_SIZE / (3 * GROUPS_PER_LINE) * (3 * GROUPS_PER_LINE);
static_assert(STAGING_FILL == 216 && STAGING_FILL % 3 == 0);

constexpr char ALPHABET[] = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+/";
static_assert(sizeof(ALPHABET) == 64 + 1);

// The two characters of every 12-bit half of a group, from the same alphabet: the scalar loop
// writes a group with two look-ups instead of four.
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

// Copies the next block of input into the staging block; false, with the end-of-input flag set,
// when no input is left.
bool Refill(EncoderState& s) {
    if (s.remaining <= 0) {
        s.endOfInput = 1;
        return false;
    }
    const int32_t take = std::min(s.remaining, STAGING_FILL);
    // A full block as a copy of known size, which the compiler makes a few vector moves; the
    // copy of a size it only knows the bound of costs more than encoding the block.
    if (take == STAGING_FILL)
        std::memcpy(s.staging, s.source, STAGING_FILL);
    else
        std::memcpy(s.staging, s.source, static_cast<size_t>(take));
    s.stagingCount = take;
    // The pointer moves by what was copied, never past the end of the caller's input.
    s.source += take;
    s.remaining -= STAGING_FILL;
    s.stagingPos = 0;
    return true;
}

// One byte of input, 0 to 255, or END_OF_INPUT; refills the staging block when it is used up.
int NextByte(EncoderState& s) {
    if (s.stagingPos < s.stagingCount)
        return s.staging[s.stagingPos++];
    if (s.endOfInput != 0 || !Refill(s))
        return END_OF_INPUT;
    return s.staging[s.stagingPos++];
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

// The inner loop of an available path.
Base64LinesLoop LinesOf(Base64Path path) {
    return path == Base64Path::Scalar ? Base64LinesScalar : Base64VectorLines(path);
}

// The whole groups of the staging block, without a request per byte: the text is the same as
// the byte-wise path would write.
void EncodeStagedGroups(EncoderState& s, Base64LinesLoop lines) {
    const int32_t groups = (s.stagingCount - s.stagingPos) / 3;
    if (groups == 0)
        return;
    const Base64Text end = lines({s.out, s.column}, s.staging + s.stagingPos, groups);
    s.stagingPos += 3 * groups;
    s.out = end.out;
    s.column = end.column;
}

void Encode(EncoderState& s, Base64LinesLoop lines) {
    for (;;) {
        EncodeStagedGroups(s, lines);
        // A block used up to its last byte: its successor starts with whole groups again.
        if (s.stagingPos == s.stagingCount && s.endOfInput == 0 && Refill(s))
            continue;
        // The last, short group of the input.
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

// Clears the staging block: it held the input, and the logon's input is the password (AUTH
// LOGIN), which must not stay in process-wide storage after the call. A clear of storage that is
// not read again may be dropped as a dead store; the empty assembly statement, which may read
// the block, keeps it.
void WipeStaging(EncoderState& s) {
    std::memset(s.staging, 0, sizeof s.staging);
    asm volatile("" : : "r"(s.staging) : "memory");
}

void ReturnToRest(EncoderState& s) {
    WipeStaging(s);
    s.column = 0;
    s.stagingPos = STAGING_SIZE;
    s.stagingCount = 0;
    s.endOfInput = 0;
}

} // namespace

void Base64GroupsScalar(char* out, const unsigned char* in, int32_t groups) {
    for (int32_t g = 0; g < groups; ++g, in += 3, out += 4) {
        const uint32_t v = (uint32_t{in[0]} << 16) | (uint32_t{in[1]} << 8) | in[2];
        std::memcpy(out, PAIRS[v >> 12].data(), 2);
        std::memcpy(out + 2, PAIRS[v & 0xFFF].data(), 2);
    }
}

// Up to the end of the current line at a time, so the inner loop has no line test.
Base64Text Base64LinesScalar(Base64Text at, const unsigned char* in, int32_t groups) {
    while (groups > 0) {
        BreakIfFull(at);
        const int32_t piece = std::min(groups, GROUPS_PER_LINE - at.column / 4);
        Base64GroupsScalar(at.out, in, piece);
        Advance(at, in, groups, piece);
    }
    return at;
}

const char* Base64PathName(Base64Path path) {
    switch (path) {
    case Base64Path::Scalar:
        return "scalar";
    case Base64Path::Ssse3:
        return "ssse3";
    case Base64Path::Avx2:
        return "avx2";
    case Base64Path::Avx512Vbmi:
        return "avx512vbmi";
    case Base64Path::Neon:
        return "neon";
    }
    return "unknown";
}

bool Base64PathAvailable(Base64Path path) {
    return path == Base64Path::Scalar || Base64VectorLines(path) != nullptr;
}

Base64Path Base64FastestPath() {
    static const Base64Path fastest = [] {
        for (const Base64Path path :
             {Base64Path::Neon, Base64Path::Avx512Vbmi, Base64Path::Avx2, Base64Path::Ssse3})
            if (Base64PathAvailable(path))
                return path;
        return Base64Path::Scalar;
    }();
    return fastest;
}

bool Base64EncodeOnPath(Base64Path path, char* destination, const unsigned char* source,
                        int32_t length) {
    while (!Base64PathAvailable(path))
        path = static_cast<Base64Path>(static_cast<int>(path) - 1);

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

    Encode(s, LinesOf(path));
    *s.out++ = '\r';
    *s.out++ = '\n';
    *s.out = '\0';

    ReturnToRest(s);
    busy.clear(std::memory_order_release);
    return true;
}

bool Base64Encode(char* destination, const unsigned char* source, int32_t length) {
    return Base64EncodeOnPath(Base64FastestPath(), destination, source, length);
}
