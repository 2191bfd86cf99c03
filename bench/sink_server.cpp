// sink_server: a loopback SMTP server for the benchmarks that accepts every mail and keeps none.
//
//   sink_server --address A.B.C.D     listen on that address at port 2525
//   sink_server --auto                pick a free loopback address of its own at port 2525
//   ... --chunking                    also offer CHUNKING and BINARYMIME (RFC 3030): BDAT chunks
//   ... --chunking --no-binarymime    CHUNKING without BINARYMIME
//   ... --size                        also offer SIZE (RFC 1870), without a limit
//   ... --dump FILE                   also write the data of each mail, as received, to FILE
//                                     (replaced at each mail), so that another client can be
//                                     given the very same mail
//
// Prints "ready ADDRESS" once it accepts connections, then one line per mail received:
//   "mail bytes=N seconds=S cpu=C"
// N counts the mail data from the first byte after the reply to DATA up to and including the
// terminating line; S is the time from the arrival of the first of those bytes to the last; C is
// the CPU time the sink's connection thread spent meanwhile, so that a run can show that the sink
// was not what limited the client (C well below S). At the end of each connection:
//   "session mails=M turns=T"
// T counts the round trips the client waited for: each time the sink, having replied, waits for
// the client's next bytes, and the last reply before the close (with the greeting the first).
// Runs until its standard input closes.
//
// It must never be the bottleneck: every connection has a thread of its own, data is received in
// blocks of 1 MiB and searched for the terminating line with memmem alone, and every reply is one
// write with TCP_NODELAY set (a reply is always whole, so holding it back could only add delay).
#include <arpa/inet.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <ctime>
#include <mutex>
#include <string>
#include <string_view>
#include <thread>
#include <vector>

namespace {

constexpr uint16_t kPort = 2525;
// Candidate addresses that --auto tries before it gives up.
constexpr int kAddressTries = 64;
// Receive block: large enough that a bulk transfer costs few receives per megabyte.
constexpr size_t kBlockSize = 1 << 20;
// A command line longer than this is answered with 500 and dropped (RFC 5321, 4.5.3.1.4 allows
// 512 octets; the margin keeps long parameters of other clients working).
constexpr size_t kLineMax = 4096;

constexpr std::string_view kTerminator = "\r\n.\r\n";

std::mutex outputLock;
const char* dumpPath = nullptr; // --dump: where the data of the last mail is written
bool chunking = false;          // --chunking
bool binaryMime = true;         // with --chunking, unless --no-binarymime
bool offerSize = false;         // --size

// Appends bytes of the mail under way to the dump, when there is one.
void Dump(FILE* dump, const char* data, size_t length) {
    if (dump != nullptr && std::fwrite(data, 1, length, dump) != length) {
        std::fprintf(stderr, "sink_server: cannot write the dump\n");
        std::_Exit(1);
    }
}

double Now(clockid_t clock) {
    timespec t{};
    clock_gettime(clock, &t);
    return static_cast<double>(t.tv_sec) + static_cast<double>(t.tv_nsec) * 1e-9;
}

bool WriteAll(int fd, std::string_view text) {
    while (!text.empty()) {
        const ssize_t n = ::send(fd, text.data(), text.size(), MSG_NOSIGNAL);
        if (n < 0 && errno == EINTR)
            continue;
        if (n <= 0)
            return false;
        text.remove_prefix(static_cast<size_t>(n));
    }
    return true;
}

bool StartsWithVerb(std::string_view line, std::string_view verb) {
    if (line.size() < verb.size())
        return false;
    for (size_t i = 0; i < verb.size(); ++i)
        if ((line[i] & ~0x20) != verb[i])
            return false;
    return line.size() == verb.size() || line[verb.size()] == ' ' || line[verb.size()] == '\r';
}

// Replies by verb; DATA and QUIT are handled by the connection loop.
struct Reply {
    std::string_view verb;
    std::string_view text;
};
constexpr Reply kReplies[] = {
    {"EHLO", "250-sink.test\r\n250-8BITMIME\r\n250-PIPELINING\r\n250 HELP\r\n"},
    {"HELO", "250 sink.test\r\n"},
    {"MAIL", "250 2.1.0 Ok\r\n"},
    {"RCPT", "250 2.1.5 Ok\r\n"},
    {"RSET", "250 2.0.0 Ok\r\n"},
    {"NOOP", "250 2.0.0 Ok\r\n"},
};

// One connection: a buffer of received bytes [begin, end) that holds commands, or mail data while
// a mail is under way.
class Connection {
  public:
    explicit Connection(int fd) : fd_(fd), buffer_(kBlockSize) {}
    ~Connection() { ::close(fd_); }

    void Run() {
        Serve();
        if (replied_)
            ++turns_;
        const std::lock_guard<std::mutex> hold(outputLock);
        std::printf("session mails=%u turns=%u\n", mails_, turns_);
        std::fflush(stdout);
    }

  private:
    void Serve() {
        if (!Say("220 sink.test ready\r\n"))
            return;
        for (;;) {
            std::string_view line;
            if (!NextLine(line))
                return;
            if (StartsWithVerb(line, "QUIT")) {
                Say("221 2.0.0 Bye\r\n");
                return;
            }
            if (StartsWithVerb(line, "DATA")) {
                if (!Say("354 End data with <CR><LF>.<CR><LF>\r\n") || !ReadData())
                    return;
                continue;
            }
            if (chunking && StartsWithVerb(line, "BDAT")) {
                if (!ReadChunk(line))
                    return;
                continue;
            }
            if (offerSize && StartsWithVerb(line, "EHLO")) {
                if (!Say("250-sink.test\r\n250-8BITMIME\r\n250-PIPELINING\r\n250-SIZE\r\n"
                         "250 HELP\r\n"))
                    return;
                continue;
            }
            if (chunking && StartsWithVerb(line, "EHLO")) {
                if (!Say(binaryMime ? "250-sink.test\r\n250-8BITMIME\r\n250-PIPELINING\r\n"
                                      "250-CHUNKING\r\n250-BINARYMIME\r\n250 HELP\r\n"
                                    : "250-sink.test\r\n250-8BITMIME\r\n250-PIPELINING\r\n"
                                      "250-CHUNKING\r\n250 HELP\r\n"))
                    return;
                continue;
            }
            std::string_view text = "500 5.5.2 Unknown command\r\n";
            for (const Reply& reply : kReplies)
                if (StartsWithVerb(line, reply.verb))
                    text = reply.text;
            if (!Say(text))
                return;
        }
    }

    bool Say(std::string_view text) {
        replied_ = true;
        return WriteAll(fd_, text);
    }

    // "BDAT n" or "BDAT n LAST": n bytes of the mail follow the line at once.
    bool ReadChunk(std::string_view line) {
        uint64_t size = 0;
        size_t i = 5;
        while (i < line.size() && line[i] >= '0' && line[i] <= '9')
            size = size * 10 + static_cast<uint64_t>(line[i++] - '0');
        const bool last = line.substr(i).find("LAST") != std::string_view::npos;
        if (chunk_ == 0) {
            chunkWall_ = Now(CLOCK_MONOTONIC);
            chunkCpu_ = Now(CLOCK_THREAD_CPUTIME_ID);
        }
        uint64_t left = size;
        while (left > 0) {
            if (end_ == begin_) {
                begin_ = end_ = 0;
                if (!Receive())
                    return false;
            }
            const size_t take = static_cast<size_t>(std::min<uint64_t>(left, end_ - begin_));
            begin_ += take;
            left -= take;
        }
        chunk_ += size;
        if (!last)
            return Say("250 2.0.0 Ok: chunk\r\n");
        Accept(chunk_, chunkWall_, chunkCpu_);
        chunk_ = 0;
        return Say("250 2.0.0 Ok: queued\r\n");
    }

    // Receives more bytes behind `end_`, first moving what is unread to the front. False when the
    // peer closed or the receive failed.
    bool Fill() {
        if (begin_ > 0) {
            std::memmove(buffer_.data(), buffer_.data() + begin_, end_ - begin_);
            end_ -= begin_;
            begin_ = 0;
        }
        return Receive();
    }

    // Receives more bytes behind `end_`, moving nothing.
    bool Receive() {
        if (replied_) {
            ++turns_;
            replied_ = false;
        }
        for (;;) {
            const ssize_t n = ::recv(fd_, buffer_.data() + end_, buffer_.size() - end_, 0);
            if (n < 0 && errno == EINTR)
                continue;
            if (n <= 0)
                return false;
            end_ += static_cast<size_t>(n);
            return true;
        }
    }

    // The next command line, its CR LF included. An overlong line is answered and skipped.
    bool NextLine(std::string_view& line) {
        for (;;) {
            const char* start = buffer_.data() + begin_;
            const void* lf = std::memchr(start, '\n', end_ - begin_);
            if (lf != nullptr) {
                const size_t length = static_cast<const char*>(lf) - start + 1;
                line = std::string_view(start, length);
                begin_ += length;
                return true;
            }
            if (end_ - begin_ > kLineMax) {
                begin_ = end_;
                if (!Say("500 5.5.2 Line too long\r\n"))
                    return false;
            }
            if (!Fill())
                return false;
        }
    }

    // Reads mail data up to and including the terminating line, then accepts the mail. The line
    // end of the DATA command counts as the CR LF before the terminator's dot, so an empty mail
    // (a "." line at once) ends the data too (RFC 5321, 4.1.1.4).
    bool ReadData() {
        double wallStart = 0;
        double cpuStart = 0;
        uint64_t bytes = 0;
        bool started = false;
        for (;;) {
            if (end_ == begin_) {
                begin_ = end_ = 0;
                if (!Fill())
                    return false;
            }
            if (!started) {
                started = true;
                if (dumpPath != nullptr && (dump_ = std::fopen(dumpPath, "wb")) == nullptr) {
                    std::fprintf(stderr, "sink_server: cannot open %s\n", dumpPath);
                    std::_Exit(1);
                }
                wallStart = Now(CLOCK_MONOTONIC);
                cpuStart = Now(CLOCK_THREAD_CPUTIME_ID);
                std::string_view head(buffer_.data() + begin_, end_ - begin_);
                if (head.starts_with(".\r\n")) {
                    Dump(dump_, head.data(), 3);
                    Accept(3, wallStart, cpuStart);
                    begin_ += 3;
                    return Say("250 2.0.0 Ok: queued\r\n");
                }
            }
            // Searched from up to four bytes before the new ones: the terminator may straddle two
            // receives. Those four bytes were counted already.
            const size_t from = begin_ >= 4 ? begin_ - 4 : 0;
            const char* base = buffer_.data();
            const void* found =
                memmem(base + from, end_ - from, kTerminator.data(), kTerminator.size());
            if (found != nullptr) {
                const size_t stop = static_cast<const char*>(found) - base + kTerminator.size();
                Dump(dump_, base + begin_, stop - begin_);
                bytes += stop - begin_;
                begin_ = stop; // what follows (a pipelined QUIT) stays for the command loop
                Accept(bytes, wallStart, cpuStart);
                return Say("250 2.0.0 Ok: queued\r\n");
            }
            Dump(dump_, base + begin_, end_ - begin_);
            bytes += end_ - begin_;
            // Keep the last four bytes in front for the straddle search, drop the rest.
            const size_t keep = end_ >= 4 ? 4 : end_;
            std::memmove(buffer_.data(), base + end_ - keep, keep);
            begin_ = end_ = keep;
            if (!Receive())
                return false;
        }
    }

    void Accept(uint64_t bytes, double wallStart, double cpuStart) {
        ++mails_;
        const double seconds = Now(CLOCK_MONOTONIC) - wallStart;
        const double cpu = Now(CLOCK_THREAD_CPUTIME_ID) - cpuStart;
        if (dump_ != nullptr) {
            std::fclose(dump_);
            dump_ = nullptr;
        }
        const std::lock_guard<std::mutex> hold(outputLock);
        std::printf("mail bytes=%llu seconds=%.6f cpu=%.6f\n",
                    static_cast<unsigned long long>(bytes), seconds, cpu);
        std::fflush(stdout);
    }

    int fd_;
    bool replied_ = false; // a reply went out since the last receive
    unsigned turns_ = 0;
    unsigned mails_ = 0;
    uint64_t chunk_ = 0; // the BDAT bytes of the mail under way
    double chunkWall_ = 0;
    double chunkCpu_ = 0;
    FILE* dump_ = nullptr;
    std::vector<char> buffer_;
    size_t begin_ = 0;
    size_t end_ = 0;
};

int Bind(const std::string& address) {
    const int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    if (fd < 0)
        return -1;
    const int on = 1;
    ::setsockopt(fd, SOL_SOCKET, SO_REUSEADDR, &on, sizeof on);
    sockaddr_in where{};
    where.sin_family = AF_INET;
    where.sin_port = htons(kPort);
    if (::inet_pton(AF_INET, address.c_str(), &where.sin_addr) != 1 ||
        ::bind(fd, reinterpret_cast<sockaddr*>(&where), sizeof where) != 0 ||
        ::listen(fd, 128) != 0) {
        const int saved = errno;
        ::close(fd);
        errno = saved;
        return -1;
    }
    return fd;
}

// Candidates 127.42.y.z spread by the process id: apart from 127.0.0.0/16 and from one another
// when several sinks run at once.
std::string Candidate(int index) {
    const unsigned seq = static_cast<unsigned>(::getpid()) + static_cast<unsigned>(index);
    const unsigned y = 1 + (seq / 254) % 254;
    const unsigned z = 1 + seq % 254;
    return "127.42." + std::to_string(y) + "." + std::to_string(z);
}

int Usage() {
    std::fprintf(stderr,
                 "usage: sink_server (--address A.B.C.D | --auto) [--dump FILE] [--chunking "
                 "[--no-binarymime]] [--size]\n");
    return 64;
}

} // namespace

int main(int argc, char** argv) {
    if (argc >= 4 && std::string_view(argv[argc - 1]) == "--no-binarymime") {
        binaryMime = false;
        argc -= 1;
    }
    if (argc >= 3 && std::string_view(argv[argc - 1]) == "--chunking") {
        chunking = true;
        argc -= 1;
    }
    if (argc >= 3 && std::string_view(argv[argc - 1]) == "--size") {
        offerSize = true;
        argc -= 1;
    }
    if (argc >= 4 && std::string_view(argv[argc - 2]) == "--dump") {
        dumpPath = argv[argc - 1];
        argc -= 2;
    }
    if (argc < 2)
        return Usage();
    const std::string_view mode = argv[1];
    std::string address;
    int listener = -1;
    if (mode == "--address" && argc == 3) {
        address = argv[2];
        listener = Bind(address);
    } else if (mode == "--auto" && argc == 2) {
        for (int i = 0; i < kAddressTries && listener < 0; ++i) {
            address = Candidate(i);
            listener = Bind(address);
            if (listener < 0 && errno != EADDRINUSE)
                break;
        }
    } else {
        return Usage();
    }
    if (listener < 0) {
        std::fprintf(stderr, "sink_server: cannot listen on %s:%u: %s\n", address.c_str(), kPort,
                     std::strerror(errno));
        return 1;
    }
    std::printf("ready %s\n", address.c_str());
    std::fflush(stdout);

    // The parent stops the sink by closing its standard input, also when the parent dies.
    std::thread([] {
        char ignored[256];
        while (::read(STDIN_FILENO, ignored, sizeof ignored) > 0) {
        }
        std::_Exit(0);
    }).detach();

    for (;;) {
        const int fd = ::accept4(listener, nullptr, nullptr, SOCK_CLOEXEC);
        if (fd < 0) {
            if (errno == EINTR || errno == ECONNABORTED || errno == EMFILE || errno == ENFILE)
                continue;
            std::fprintf(stderr, "sink_server: accept: %s\n", std::strerror(errno));
            return 1;
        }
        const int on = 1;
        ::setsockopt(fd, IPPROTO_TCP, TCP_NODELAY, &on, sizeof on);
        std::thread([fd] { Connection(fd).Run(); }).detach();
    }
}
