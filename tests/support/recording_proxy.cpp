/*
 * Relays TCP connections to a target on one background thread while keeping a copy of the client's
 * bytes. The constructor binds a listener and starts serve(), which accepts a client and hands it
 * to relay(); a further client waits in the listen queue until relay() returns. fromClient_ is
 * shared between that thread and callers, so lock_ guards it. wakeFd_ ends both poll loops, and
 * the thread must be joined before the descriptors they poll are closed.
 */
#include "support/recording_proxy.h"

#include "support/scripted_server.h"

#include <gtest/gtest.h>

#include <arpa/inet.h>
#include <cerrno>
#include <netinet/in.h>
#include <poll.h>
#include <sys/eventfd.h>
#include <sys/socket.h>
#include <unistd.h>

namespace testing_support {
namespace {

constexpr int kTries = 16;

sockaddr_in AddressOf(const std::string& address, uint16_t port) {
    sockaddr_in where{};
    where.sin_family = AF_INET;
    where.sin_port = htons(port);
    ::inet_pton(AF_INET, address.c_str(), &where.sin_addr);
    return where;
}

// A TCP socket that `use` (bind and listen, or connect) has made ready; -1 when it could not.
template <typename Use> int SocketFor(const std::string& address, uint16_t port, Use use) {
    const int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    if (fd < 0)
        return -1;
    const sockaddr_in where = AddressOf(address, port);
    if (!use(fd, reinterpret_cast<const sockaddr*>(&where), socklen_t{sizeof where})) {
        ::close(fd);
        return -1;
    }
    return fd;
}

int Listen(const std::string& address, uint16_t port) {
    return SocketFor(address, port, [](int fd, const sockaddr* where, socklen_t size) {
        return ::bind(fd, where, size) == 0 && ::listen(fd, 4) == 0;
    });
}

int ConnectTo(const std::string& address, uint16_t port) {
    return SocketFor(address, port, [](int fd, const sockaddr* where, socklen_t size) {
        return ::connect(fd, where, size) == 0;
    });
}

} // namespace

RecordingProxy::RecordingProxy(std::string targetAddress, uint16_t targetPort)
    : targetAddress_(std::move(targetAddress)), targetPort_(targetPort) {
    wakeFd_ = ::eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK);
    // PickLoopbackAddress() closes its probe socket before returning, so another process can take
    // the address before Listen() binds it; hence the retries. Without an eventfd the loop is
    // skipped and listenFd_ stays -1, so the failure below is reported and no thread starts.
    for (int i = 0; i < kTries && listenFd_ < 0 && wakeFd_ >= 0; ++i) {
        const std::string candidate = PickLoopbackAddress();
        listenFd_ = candidate.empty() ? -1 : Listen(candidate, port);
        if (listenFd_ >= 0)
            address_ = candidate;
    }
    if (listenFd_ < 0) {
        ADD_FAILURE() << "RecordingProxy: no loopback address could be bound";
        return;
    }
    thread_ = std::thread([this] { serve(); });
}

RecordingProxy::~RecordingProxy() {
    stop();
    if (listenFd_ >= 0)
        ::close(listenFd_);
    if (wakeFd_ >= 0)
        ::close(wakeFd_);
}

void RecordingProxy::stop() {
    if (wakeFd_ >= 0) {
        const uint64_t one = 1;
        // The eventfd is never read back, so one write keeps it readable: relay() sees it and
        // breaks, then serve() sees it in its next poll and returns.
        [[maybe_unused]] const ssize_t written = ::write(wakeFd_, &one, sizeof one);
    }
    if (thread_.joinable())
        thread_.join();
}

std::string RecordingProxy::fromClient() const {
    std::lock_guard guard(lock_);
    return fromClient_;
}

void RecordingProxy::serve() {
    for (;;) {
        pollfd waits[2] = {{wakeFd_, POLLIN, 0}, {listenFd_, POLLIN, 0}};
        if (::poll(waits, 2, -1) < 0 && errno != EINTR)
            return;
        if (waits[0].revents != 0)
            return;
        // After EINTR both revents are still 0 from the initialiser, so an interrupted poll just
        // starts over here.
        if (waits[1].revents == 0)
            continue;
        const int client = ::accept4(listenFd_, nullptr, nullptr, SOCK_CLOEXEC);
        if (client >= 0)
            relay(client);
    }
}

// Copies both ways until either side closes or the proxy stops.
void RecordingProxy::relay(int client) {
    const int server = ConnectTo(targetAddress_, targetPort_);
    if (server < 0) {
        ::close(client);
        return;
    }
    char buffer[16384];
    for (bool open = true; open;) {
        pollfd waits[3] = {{wakeFd_, POLLIN, 0}, {client, POLLIN, 0}, {server, POLLIN, 0}};
        if (::poll(waits, 3, -1) < 0) {
            if (errno == EINTR)
                continue;
            break;
        }
        if (waits[0].revents != 0)
            break;
        for (int side = 1; side <= 2 && open; ++side) {
            if (waits[side].revents == 0)
                continue;
            const int from = side == 1 ? client : server;
            const int to = side == 1 ? server : client;
            const ssize_t got = ::recv(from, buffer, sizeof buffer, 0);
            if (got <= 0) {
                open = false;
                break;
            }
            // Recorded before forwarding, so a byte that has reached the target is already in
            // fromClient().
            if (side == 1) {
                std::lock_guard guard(lock_);
                fromClient_.append(buffer, static_cast<std::size_t>(got));
            }
            // send() may take only part of the buffer: with got at 1000 and a first send of 600,
            // the next one starts at offset 600 with 400 left. MSG_NOSIGNAL turns a closed peer
            // into an error return instead of a SIGPIPE, which by default would kill the test
            // process.
            for (ssize_t sent = 0; sent < got;) {
                const ssize_t n =
                    ::send(to, buffer + sent, static_cast<std::size_t>(got - sent), MSG_NOSIGNAL);
                if (n <= 0) {
                    open = false;
                    break;
                }
                sent += n;
            }
        }
    }
    ::close(server);
    ::close(client);
}

} // namespace testing_support
