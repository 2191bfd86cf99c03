// Fuzzes the reply reader and the reply classifier through the real receive loop.
//
// The input is a stream of server bytes: its first byte chooses how the stream is cut into pieces,
// the rest is what the server sends. The pieces arrive through the platform's in-process socket,
// which gives every receive exactly one piece (or the part of one that fits): no host socket, no
// thread, nothing that waits, so a run costs microseconds and the same input always runs the
// same. The reader calls readfromsmtp until the stream has ended (the peer has closed) and checks
// each reply against a model of the reply rule: the bytes kept, at most REPLY_TEXT_MAX of them,
// zero-terminated, the rest of the buffer zero, and the class that the first byte gives.
#include "diag/trace.h"
#include "platform/winsock.h"
#include "settings/mail_settings.h"
#include "smtp/session.h"

#include <algorithm>
#include <array>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>
#include <string_view>
#include <vector>

namespace {

// The harness's own functions carry [[clang::no_sanitize("coverage")]]: their branches say nothing
// about the reader and must not guide the fuzzer, and tracing every byte they look at would cost
// more than the reader itself.

// Piece lengths: byte 0 of the input is 0 for the whole stream in one piece, otherwise the seed
// of a small generator whose pieces are 1 to 4 * seed bytes long (up to 1020), so that small seeds
// give byte-wise deliveries and large ones a few big pieces. After kMaxPieces the rest of the
// stream goes as one.
constexpr size_t kMaxPieces = 128;

[[clang::no_sanitize("coverage")]] std::vector<std::string_view>
CutIntoPieces(uint8_t seed, std::string_view stream) {
    std::vector<std::string_view> pieces;
    uint32_t state = seed * 2654435761u;
    while (!stream.empty()) {
        if (seed == 0 || pieces.size() + 1 == kMaxPieces) {
            pieces.push_back(stream);
            break;
        }
        state = state * 1103515245u + 12345u;
        const size_t length = std::min<size_t>(1 + (state >> 16) % (4u * seed), stream.size());
        pieces.push_back(stream.substr(0, length));
        stream.remove_prefix(length);
    }
    return pieces;
}

[[noreturn]] void Fail(const char* what) {
    std::fprintf(stderr, "reply_reader_fuzz: %s\n", what);
    std::abort();
}

// The reply rule, written apart from the reader: a reply ends with a complete line (LF) that is
// not a continuation line "ddd-" (RFC 5321, 4.2.1), or where the stream ends. Each receive takes
// what is left of the current piece, at most the room left in the reply buffer, and once the
// buffer is full, at most a drop buffer's worth, which is read and not kept.
class ReplyModel {
  public:
    explicit ReplyModel(const std::vector<std::string_view>& pieces) : pieces_(pieces) {}

    bool StreamEnded() const { return piece_ == pieces_.size(); }

    // The bytes that the next reply keeps, into `kept` (whose room is used again).
    [[clang::no_sanitize("coverage")]] void NextReply(std::string& kept) {
        constexpr size_t kDropSize = 512; // the reader's drop buffer for bytes beyond the kept text
        kept.clear();
        std::array<char, 4> head{}; // the first bytes of the current line
        size_t column = 0;          // bytes of it so far
        for (;;) {
            if (StreamEnded())
                return;
            const bool keep = kept.size() < static_cast<size_t>(REPLY_TEXT_MAX);
            const size_t room = keep ? REPLY_TEXT_MAX - kept.size() : kDropSize;
            const std::string_view rest = pieces_[piece_].substr(offset_);
            const std::string_view got = rest.substr(0, std::min(room, rest.size()));
            offset_ += got.size();
            if (offset_ == pieces_[piece_].size()) {
                ++piece_;
                offset_ = 0;
            }
            if (keep)
                kept.append(got);
            for (const char c : got) {
                if (c != '\n') {
                    if (column < head.size())
                        head[column] = c;
                    ++column;
                    continue;
                }
                const bool continuation = column >= 4 && IsDigit(head[0]) && IsDigit(head[1]) &&
                                          IsDigit(head[2]) && head[3] == '-';
                if (!continuation)
                    return;
                column = 0;
            }
        }
    }

  private:
    static bool IsDigit(char c) { return c >= '0' && c <= '9'; }

    const std::vector<std::string_view>& pieces_;
    size_t piece_ = 0;
    size_t offset_ = 0;
};

[[clang::no_sanitize("coverage")]] int ClassOfFirstByte(char first) {
    switch (first) {
    case '2':
        return 2;
    case '3':
        return 3;
    case '4':
        return 4;
    case '5':
        return 5;
    default:
        return -1;
    }
}

} // namespace

extern "C" int LLVMFuzzerInitialize(int*, char***) {
    ZoneMask() = 0;            // no trace lines: they would only slow every run down
    MailSettings.TIMEOUT = 30; // a reader that waited for ever would show as a hang, not pass
    return 0;
}

extern "C" [[clang::no_sanitize("coverage")]] int LLVMFuzzerTestOneInput(const uint8_t* data,
                                                                         size_t size) {
    if (size == 0)
        return 0;
    const std::string_view stream(reinterpret_cast<const char*>(data) + 1, size - 1);
    const std::vector<std::string_view> pieces = CutIntoPieces(data[0], stream);

    SmtpSession.Socket = platform::OpenMemorySocket(pieces);
    if (SmtpSession.Socket == platform::INVALID_SOCKET)
        Fail("no in-process socket");

    ReplyModel model(pieces);
    std::string want;
    // Every reply but the last takes at least one byte, so this many replies always suffice.
    const size_t maxReplies = stream.size() + 1;
    for (size_t replies = 0;; ++replies) {
        if (replies > maxReplies)
            Fail("more replies than the stream has bytes");
        const bool ended = model.StreamEnded();
        model.NextReply(want);
        char* buffer = SmtpSession.ReplyBuffer;
        std::memset(buffer, 0x5A, SMTP_BUFFER_SIZE); // the reader must clear what it does not fill
        if (!readfromsmtp(buffer))
            Fail("readfromsmtp failed on a healthy connection");
        if (want.size() > static_cast<size_t>(REPLY_TEXT_MAX))
            Fail("the model kept too much");
        if (std::memcmp(buffer, want.data(), want.size()) != 0)
            Fail("the reply is not the bytes received");
        // One comparison of the whole rest: a byte loop here would cost more than the reader.
        static const char kZeros[SMTP_BUFFER_SIZE] = {};
        if (std::memcmp(buffer + want.size(), kZeros, SMTP_BUFFER_SIZE - want.size()) != 0)
            Fail("the reply holds more than was received, or is not zero-terminated");
        if (responseclass(buffer) != ClassOfFirstByte(buffer[0]))
            Fail("the class is not the first byte's");
        if (ended)
            break; // the empty reply of the closed connection has been read
    }
    SMTP_CloseConnection();
    return 0;
}
