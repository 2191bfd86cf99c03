// Fuzzes the reply reader and the reply classifier through the real receive loop.
//
// The input is a stream of server bytes: its first byte chooses how the stream is cut into pieces,
// the rest is what the server sends. The pieces arrive through the platform's in-process socket,
// which gives every receive exactly one piece (or the part of one that fits): no host socket, no
// thread, nothing that waits, so a run costs microseconds and the same input always runs the
// same. The reader calls readfromsmtp until the stream has ended (the peer has closed) and checks
// each reply against a model of the reply rule: the bytes of each reply and none of the next, at
// most REPLY_TEXT_MAX of them, zero-terminated, whether it was complete or cut, and the class that
// the first byte gives.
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
// not a continuation line "ddd-" (RFC 5321, 4.2.1), or where the stream ends; the bytes after its
// last line belong to the next reply, however the stream was cut into pieces. A reply keeps its
// first REPLY_TEXT_MAX bytes.
class ReplyModel {
  public:
    explicit ReplyModel(std::string_view stream) : rest_(stream) {}

    bool StreamEnded() const { return rest_.empty(); }

    // The bytes of the next reply, all of them, and whether a last line ended it.
    [[clang::no_sanitize("coverage")]] std::string_view NextReply(bool& complete) {
        std::array<char, 4> head{}; // the first bytes of the current line
        size_t column = 0;          // bytes of it so far
        complete = false;
        for (size_t i = 0; i < rest_.size(); ++i) {
            const char c = rest_[i];
            if (c != '\n') {
                if (column < head.size())
                    head[column] = c;
                ++column;
                continue;
            }
            const bool continuation = column >= 4 && IsDigit(head[0]) && IsDigit(head[1]) &&
                                      IsDigit(head[2]) && head[3] == '-';
            if (!continuation) {
                complete = true;
                return Take(i + 1);
            }
            column = 0;
        }
        return Take(rest_.size());
    }

  private:
    static bool IsDigit(char c) { return c >= '0' && c <= '9'; }

    std::string_view Take(size_t count) {
        const std::string_view reply = rest_.substr(0, count);
        rest_.remove_prefix(count);
        return reply;
    }

    std::string_view rest_;
};

// The code that a reply's text begins with, by RFC 5321, 4.2's words: a digit 2 to 5, two
// digits, then a blank, a hyphen, a line end or the text's end; 0 for any other text.
[[clang::no_sanitize("coverage")]] int CodeByTheRule(std::string_view text) {
    const auto digit = [](char c) { return c >= '0' && c <= '9'; };
    if (text.size() < 3 || text[0] < '2' || text[0] > '5' || !digit(text[1]) || !digit(text[2]))
        return 0;
    if (text.size() > 3 && text[3] != ' ' && text[3] != '-' && text[3] != '\r' && text[3] != '\n' &&
        text[3] != '\0')
        return 0;
    return (text[0] - '0') * 100 + (text[1] - '0') * 10 + (text[2] - '0');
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

    SmtpSession.Connection.Socket = platform::OpenMemorySocket(pieces);
    if (SmtpSession.Connection.Socket == platform::INVALID_SOCKET)
        Fail("no in-process socket");

    ReplyModel model(stream);
    // Every reply but the last takes at least one byte, so this many replies always suffice.
    const size_t maxReplies = stream.size() + 1;
    SmtpReply reply;
    for (size_t replies = 0;; ++replies) {
        if (replies > maxReplies)
            Fail("more replies than the stream has bytes");
        const bool ended = model.StreamEnded();
        bool complete = false;
        const std::string_view whole = model.NextReply(complete);
        const std::string_view want = whole.substr(0, REPLY_TEXT_MAX);
        std::memset(reply.text, 0x5A, SMTP_BUFFER_SIZE); // the reader must end what it fills
        if (!readfromsmtp(SmtpSession.Connection, reply))
            Fail("readfromsmtp failed on a healthy connection");
        if (reply.Text() != want)
            Fail("the reply is not the bytes of the reply received");
        if (reply.text[reply.length] != '\0')
            Fail("the reply is not zero-terminated");
        if (reply.complete != complete || reply.cut != (whole.size() > want.size()))
            Fail("the reply is complete or cut where the rule says otherwise");
        if (reply.code != CodeByTheRule(reply.Text()))
            Fail("the code is not the text's");
        if (ReplyClass(reply) != reply.code / 100)
            Fail("the class is not the code's");
        if (ended)
            break; // the empty reply of the closed connection has been read
    }
    CloseSession(SmtpSession);
    return 0;
}
