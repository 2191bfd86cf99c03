// delay_proxy: a TCP relay that stands for a slow link, since this kernel has no queueing
// discipline to delay packets: every byte that arrives from either side is held for half the
// round trip before it is passed on, so that a client through it sees each round trip take the
// given time, however the bytes are grouped.
//
//   delay_proxy --listen A.B.C.D:PORT --to E.F.G.H:PORT --rtt-ms N
//
// Prints "ready" once it accepts connections; runs until its standard input closes. Meant for a
// private network namespace, between a client and a server on loopback addresses of their own.
//
// Each direction of each connection has two threads: one receives and stamps every block with
// its arrival, the other sends each block once its time has come, in order, with TCP_NODELAY
// set on both sockets so that nothing waits beyond the delay. A side that closes its sending
// half is passed on, delayed like the bytes, as a close of the other's.
#include <arpa/inet.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <condition_variable>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <deque>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

namespace {

using Clock = std::chrono::steady_clock;

constexpr size_t kBlock = 64 * 1024;

struct Piece {
    Clock::time_point due;
    std::vector<char> bytes; // empty: the sender closed its half
};

// One direction: bytes received from `from`, held, sent to `to`.
class Pump {
  public:
    Pump(int from, int to, Clock::duration delay) : from_(from), to_(to), delay_(delay) {}

    void Run() {
        std::thread sender([this] { Send(); });
        Receive();
        sender.join();
    }

  private:
    void Receive() {
        std::vector<char> block(kBlock);
        for (;;) {
            const ssize_t n = ::recv(from_, block.data(), block.size(), 0);
            if (n < 0 && errno == EINTR)
                continue;
            Piece piece{Clock::now() + delay_, {}};
            if (n > 0)
                piece.bytes.assign(block.data(), block.data() + n);
            {
                const std::lock_guard<std::mutex> hold(lock_);
                queue_.push_back(std::move(piece));
            }
            ready_.notify_one();
            if (n <= 0)
                return;
        }
    }

    void Send() {
        for (;;) {
            Piece piece;
            {
                std::unique_lock<std::mutex> hold(lock_);
                ready_.wait(hold, [this] { return !queue_.empty(); });
                piece = std::move(queue_.front());
                queue_.pop_front();
            }
            std::this_thread::sleep_until(piece.due);
            if (piece.bytes.empty()) {
                ::shutdown(to_, SHUT_WR);
                return;
            }
            size_t sent = 0;
            while (sent < piece.bytes.size()) {
                const ssize_t n =
                    ::send(to_, piece.bytes.data() + sent, piece.bytes.size() - sent, MSG_NOSIGNAL);
                if (n < 0 && errno == EINTR)
                    continue;
                if (n <= 0) {
                    // The other side is gone: stop taking bytes from this one.
                    ::shutdown(from_, SHUT_RD);
                    return;
                }
                sent += static_cast<size_t>(n);
            }
        }
    }

    int from_;
    int to_;
    Clock::duration delay_;
    std::mutex lock_;
    std::condition_variable ready_;
    std::deque<Piece> queue_;
};

bool ParseAddress(const std::string& text, sockaddr_in& out) {
    const size_t colon = text.rfind(':');
    if (colon == std::string::npos)
        return false;
    out = sockaddr_in{};
    out.sin_family = AF_INET;
    out.sin_port = htons(static_cast<uint16_t>(std::atoi(text.c_str() + colon + 1)));
    return ::inet_pton(AF_INET, text.substr(0, colon).c_str(), &out.sin_addr) == 1;
}

void NoDelay(int fd) {
    const int on = 1;
    ::setsockopt(fd, IPPROTO_TCP, TCP_NODELAY, &on, sizeof on);
}

void Relay(int client, sockaddr_in server, Clock::duration oneWay) {
    // The connect itself takes a round trip on a real link (the client's SYN and the server's
    // answer) before the server can greet. Here the client is accepted at once, so the way on
    // is made that much later.
    std::this_thread::sleep_for(2 * oneWay);
    const int upstream = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    if (upstream < 0 ||
        ::connect(upstream, reinterpret_cast<sockaddr*>(&server), sizeof server) != 0) {
        std::fprintf(stderr, "delay_proxy: cannot reach the server: %s\n", std::strerror(errno));
        ::close(client);
        if (upstream >= 0)
            ::close(upstream);
        return;
    }
    NoDelay(client);
    NoDelay(upstream);
    Pump up(client, upstream, oneWay);
    Pump down(upstream, client, oneWay);
    std::thread a([&] { up.Run(); });
    down.Run();
    a.join();
    ::close(client);
    ::close(upstream);
}

} // namespace

int main(int argc, char** argv) {
    std::string listen;
    std::string to;
    int rttMs = -1;
    for (int i = 1; i + 1 < argc; i += 2) {
        const std::string flag = argv[i];
        if (flag == "--listen")
            listen = argv[i + 1];
        else if (flag == "--to")
            to = argv[i + 1];
        else if (flag == "--rtt-ms")
            rttMs = std::atoi(argv[i + 1]);
    }
    sockaddr_in here{};
    sockaddr_in server{};
    if (!ParseAddress(listen, here) || !ParseAddress(to, server) || rttMs < 0) {
        std::fprintf(stderr, "usage: delay_proxy --listen A:PORT --to B:PORT --rtt-ms N\n");
        return 2;
    }
    const int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    const int on = 1;
    ::setsockopt(fd, SOL_SOCKET, SO_REUSEADDR, &on, sizeof on);
    if (::bind(fd, reinterpret_cast<sockaddr*>(&here), sizeof here) != 0 || ::listen(fd, 64) != 0) {
        std::fprintf(stderr, "delay_proxy: cannot listen on %s: %s\n", listen.c_str(),
                     std::strerror(errno));
        return 2;
    }
    const Clock::duration oneWay = std::chrono::microseconds(rttMs * 500);
    std::thread([fd, server, oneWay] {
        for (;;) {
            const int client = ::accept4(fd, nullptr, nullptr, SOCK_CLOEXEC);
            if (client < 0)
                continue;
            std::thread(Relay, client, server, oneWay).detach();
        }
    }).detach();
    std::printf("ready\n");
    std::fflush(stdout);
    char c = 0;
    while (::read(0, &c, 1) > 0) {
    }
    return 0;
}
