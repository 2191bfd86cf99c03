// bare_send: the limit that the attachment benchmark compares with. It sends one mail whose data is
// BYTES bytes, in sends of PIECE bytes (1407 by default: the base64 text of one 1026-byte chunk
// with its zero byte), by a bare loop on a socket with TCP_NODELAY (as the library's), through the
// same sink and the same loopback as the library. Without it the last short send of a mail
// would wait for the sink's delayed ACK, and the loop's figures would be those of that stall.
//
//   bare_send ADDRESS BYTES [PIECE [FILE]]
//
// With FILE, every send is preceded by a read of 1026 bytes from FILE (from its start again when
// it ends), as the attachment loop reads a chunk before each send; what is read is not sent. That
// is the limit of the design's own host calls: one read and one send per chunk.
//
// The dialogue is the least one (EHLO, MAIL, RCPT, DATA, the data, QUIT), with no pause. The data
// is lines of 72 letters and CR LF, so it never holds the terminating line; it ends with that
// line, which BYTES counts, as the sink does.
#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>
#include <string_view>
#include <vector>

namespace {

constexpr uint16_t kPort = 2525;
constexpr size_t kChunk = 1026; // the attachment loop's read
constexpr std::string_view kTerminator = "\r\n.\r\n";

int fd = -1;
int file = -1; // the file read before each send, or -1

// One chunk's read from `file`, when there is one: from its start again once it has ended.
void ReadChunk() {
    static char chunk[kChunk];
    if (file < 0)
        return;
    ssize_t n = ::read(file, chunk, sizeof chunk);
    if (n == 0 && ::lseek(file, 0, SEEK_SET) == 0)
        n = ::read(file, chunk, sizeof chunk);
    if (n <= 0) {
        std::fprintf(stderr, "bare_send: cannot read the file\n");
        std::exit(1);
    }
}

[[noreturn]] void Die(const char* what) {
    std::fprintf(stderr, "bare_send: %s: %s\n", what, std::strerror(errno));
    std::exit(1);
}

void SendAll(const char* data, size_t length) {
    while (length > 0) {
        const ssize_t n = ::send(fd, data, length, MSG_NOSIGNAL);
        if (n < 0 && errno == EINTR)
            continue;
        if (n <= 0)
            Die("send");
        data += n;
        length -= static_cast<size_t>(n);
    }
}

// Reads one whole reply (up to a line that is not "ddd-") and checks its first digit.
void Expect(char digit) {
    static char buffer[4096];
    static size_t held = 0;
    for (;;) {
        // Whole lines in the buffer: the reply ends at the first one without a hyphen after the
        // code.
        size_t start = 0;
        while (const void* lf = std::memchr(buffer + start, '\n', held - start)) {
            const size_t end = static_cast<const char*>(lf) - buffer + 1;
            const bool last = end - start < 4 || buffer[start + 3] != '-';
            if (last) {
                if (buffer[0] != digit) {
                    std::fprintf(stderr, "bare_send: unexpected reply: %.*s", int(end), buffer);
                    std::exit(1);
                }
                std::memmove(buffer, buffer + end, held - end);
                held -= end;
                return;
            }
            start = end;
        }
        const ssize_t n = ::recv(fd, buffer + held, sizeof buffer - held, 0);
        if (n <= 0)
            Die("recv");
        held += static_cast<size_t>(n);
    }
}

void Command(std::string_view line, char digit) {
    SendAll(line.data(), line.size());
    Expect(digit);
}

} // namespace

int main(int argc, char** argv) {
    if (argc < 3 || argc > 5) {
        std::fprintf(stderr, "usage: bare_send ADDRESS BYTES [PIECE [FILE]]\n");
        return 64;
    }
    const size_t bytes = std::strtoull(argv[2], nullptr, 10);
    const size_t piece = argc >= 4 ? std::strtoull(argv[3], nullptr, 10) : 1407;
    if (argc == 5 && (file = ::open(argv[4], O_RDONLY | O_CLOEXEC)) < 0)
        Die(argv[4]);
    if (bytes < kTerminator.size() || piece == 0) {
        std::fprintf(stderr, "bare_send: BYTES must be at least 5 and PIECE at least 1\n");
        return 64;
    }

    fd = ::socket(AF_INET, SOCK_STREAM, 0);
    const int on = 1;
    if (fd >= 0 && ::setsockopt(fd, IPPROTO_TCP, TCP_NODELAY, &on, sizeof on) != 0)
        Die("TCP_NODELAY");
    sockaddr_in where{};
    where.sin_family = AF_INET;
    where.sin_port = htons(kPort);
    if (fd < 0 || ::inet_pton(AF_INET, argv[1], &where.sin_addr) != 1 ||
        ::connect(fd, reinterpret_cast<sockaddr*>(&where), sizeof where) != 0)
        Die("connect");
    Expect('2');
    Command("EHLO bare\r\n", '2');
    Command("MAIL FROM:<bare@bench.test>\r\n", '2');
    Command("RCPT TO:<sink@bench.test>\r\n", '2');
    Command("DATA\r\n", '3');

    // Lines of 72 letters: a pattern of period 74, sent from the offset where each piece starts,
    // so that no piece is copied. The last piece is patched to end with the terminating line.
    constexpr size_t kLine = 74;
    std::vector<char> pattern(kLine + piece + kTerminator.size());
    for (size_t i = 0; i < pattern.size(); ++i)
        pattern[i] = i % kLine == 72   ? '\r'
                     : i % kLine == 73 ? '\n'
                                       : static_cast<char>('A' + i % kLine % 26);
    size_t sent = 0;
    for (; bytes - sent >= piece + kTerminator.size(); sent += piece) {
        ReadChunk();
        SendAll(pattern.data() + sent % kLine, piece);
    }
    // The rest, 5 bytes up to PIECE + 4 (a piece and a rest too short for the terminating line go
    // out as one), ends with the terminating line.
    const size_t rest = bytes - sent;
    std::vector<char> last(pattern.data() + sent % kLine, pattern.data() + sent % kLine + rest);
    std::memcpy(last.data() + rest - kTerminator.size(), kTerminator.data(), kTerminator.size());
    ReadChunk();
    SendAll(last.data(), rest);
    Expect('2');
    Command("QUIT\r\n", '2');
    ::close(fd);
    return 0;
}
