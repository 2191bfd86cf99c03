// Fuzzes the reply reader and the reply classifier through the real receive loop.
//
// The input is a stream of server bytes: its first byte chooses how the stream is cut into pieces,
// the rest is what the server sends. A writer thread sends the pieces over a socket pair, one at
// a time, and sends the next only when the reader has taken the last one out of the socket and
// waits in its next receive, so every receive of the reader gets exactly one piece (or the part of
// one that fits): the run is the same for the same input, whatever the scheduler does. The reader
// calls readfromsmtp until the stream has ended (the writer has closed) and checks each reply
// against a model of the reply rule: the bytes kept, at most REPLY_TEXT_MAX of them,
// zero-terminated, the rest of the buffer zero, and the class that the first byte gives.
#include "diag/trace.h"
#include "settings/mail_settings.h"
#include "smtp/session.h"

#include <sys/ioctl.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>
#include <string_view>
#include <thread>
#include <vector>

namespace {

// Piece lengths: byte 0 of the input is 0 for the whole stream in one piece, otherwise the seed
// of a small generator whose pieces are 1 to 4 * seed bytes long (up to 1020), so that small seeds
// give byte-wise deliveries and large ones a few big pieces. Every piece costs a hand-over between
// the threads, so after kMaxPieces the rest of the stream goes as one.
constexpr size_t kMaxPieces = 128;

std::vector<std::string_view> CutIntoPieces(uint8_t seed, std::string_view stream) {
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

    // The bytes that the next reply keeps.
    std::string NextReply() {
        constexpr size_t kDropSize = 512; // the reader's drop buffer for bytes beyond the kept text
        std::string kept;
        std::string line;
        for (;;) {
            if (StreamEnded())
                return kept;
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
                    line.push_back(c);
                    continue;
                }
                const bool continuation = line.size() >= 4 && IsDigit(line[0]) &&
                                          IsDigit(line[1]) && IsDigit(line[2]) && line[3] == '-';
                if (!continuation)
                    return kept;
                line.clear();
            }
        }
    }

  private:
    static bool IsDigit(char c) { return c >= '0' && c <= '9'; }

    const std::vector<std::string_view>& pieces_;
    size_t piece_ = 0;
    size_t offset_ = 0;
};

int ClassOfFirstByte(char first) {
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

// True while the thread `tid` of this process sleeps (state S). The reader's receive goes on
// taking bytes as long as the socket holds some, so a piece sent while it is still inside a
// receive that has taken the last piece would join that one. Once the reader sleeps with the
// socket empty, it is waiting in its next receive (or is idle outside one), and the next piece
// reaches a receive of its own.
bool Sleeping(pid_t tid) {
    char path[64];
    std::snprintf(path, sizeof path, "/proc/self/task/%d/stat", static_cast<int>(tid));
    std::FILE* f = std::fopen(path, "r");
    if (f == nullptr)
        Fail("cannot read the reader's state");
    char line[512] = {};
    const bool read = std::fgets(line, sizeof line, f) != nullptr;
    std::fclose(f);
    const char* close = read ? std::strrchr(line, ')') : nullptr;
    if (close == nullptr || close[1] != ' ')
        Fail("cannot parse the reader's state");
    return close[2] == 'S';
}

// Sends each piece whole, then waits until the reader has drained the socket and sleeps in its
// next receive, so that the next piece never joins the last one in a receive. Closes its end when
// all are sent.
void WritePieces(int writeEnd, int readEnd, pid_t reader,
                 const std::vector<std::string_view>& pieces) {
    for (const std::string_view piece : pieces) {
        size_t sent = 0;
        while (sent < piece.size()) {
            const ssize_t n = ::send(writeEnd, piece.data() + sent, piece.size() - sent, 0);
            if (n <= 0)
                Fail("the writer could not send");
            sent += static_cast<size_t>(n);
        }
        for (int waiting = 0;; ++waiting) {
            int queued = 0;
            if (::ioctl(readEnd, FIONREAD, &queued) != 0)
                Fail("FIONREAD failed");
            if (queued == 0 && Sleeping(reader))
                break;
            if (waiting > 1000)
                ::usleep(50);
            else
                std::this_thread::yield();
        }
    }
    ::shutdown(writeEnd, SHUT_WR);
}

} // namespace

extern "C" int LLVMFuzzerInitialize(int*, char***) {
    ZoneMask() = 0;            // no trace lines: they would only slow every run down
    MailSettings.TIMEOUT = 30; // a reader that waited for ever would show as a hang, not pass
    return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    if (size == 0)
        return 0;
    const std::string_view stream(reinterpret_cast<const char*>(data) + 1, size - 1);
    const std::vector<std::string_view> pieces = CutIntoPieces(data[0], stream);

    int ends[2];
    if (::socketpair(AF_UNIX, SOCK_STREAM, 0, ends) != 0)
        Fail("socketpair failed");
    SmtpSession.Socket = ends[0];
    std::thread writer(WritePieces, ends[1], ends[0], ::gettid(), std::cref(pieces));

    ReplyModel model(pieces);
    // Every reply but the last takes at least one byte, so this many replies always suffice.
    const size_t maxReplies = stream.size() + 1;
    for (size_t replies = 0;; ++replies) {
        if (replies > maxReplies)
            Fail("more replies than the stream has bytes");
        const bool ended = model.StreamEnded();
        const std::string want = model.NextReply();
        char* buffer = SmtpSession.ReplyBuffer;
        std::memset(buffer, 0x5A, SMTP_BUFFER_SIZE); // the reader must clear what it does not fill
        if (!readfromsmtp(buffer))
            Fail("readfromsmtp failed on a healthy connection");
        if (want.size() > static_cast<size_t>(REPLY_TEXT_MAX))
            Fail("the model kept too much");
        if (std::memcmp(buffer, want.data(), want.size()) != 0)
            Fail("the reply is not the bytes received");
        for (size_t i = want.size(); i < SMTP_BUFFER_SIZE; ++i)
            if (buffer[i] != 0)
                Fail("the reply holds more than was received, or is not zero-terminated");
        if (responseclass(buffer) != ClassOfFirstByte(buffer[0]))
            Fail("the class is not the first byte's");
        if (ended)
            break; // the empty reply of the closed connection has been read
    }
    writer.join();
    SMTP_CloseConnection();
    ::close(ends[1]);
    return 0;
}
