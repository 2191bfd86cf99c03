/*
 * Listens on loopback before starting the draining thread, so a caller can connect as soon as it
 * has the port.
 */
#include "discard_peer.h"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <thread>
#include <vector>

namespace {

// Must be joined before another start: assigning to a joinable std::thread terminates the program.
std::thread reader;

} // namespace

uint16_t StartDiscardPeer() {
    const int listener = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_in where{};
    where.sin_family = AF_INET;
    where.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    socklen_t size = sizeof where;
    // Binding port 0 lets the system choose; getsockname then writes the real port into `where`.
    if (listener < 0 || ::bind(listener, reinterpret_cast<sockaddr*>(&where), size) != 0 ||
        ::listen(listener, 1) != 0 ||
        ::getsockname(listener, reinterpret_cast<sockaddr*>(&where), &size) != 0) {
        if (listener >= 0)
            ::close(listener);
        return 0;
    }
    reader = std::thread([listener] {
        const int fd = ::accept(listener, nullptr, nullptr);
        ::close(listener);
        // Received in large blocks, so that the peer costs less than the sender it serves.
        std::vector<char> dropped(1 << 20);
        // Ends on 0, the sender's close, or on -1, an error.
        while (fd >= 0 && ::recv(fd, dropped.data(), dropped.size(), 0) > 0) {
        }
        if (fd >= 0)
            ::close(fd);
    });
    return where.sin_port;
}

void JoinDiscardPeer() {
    // False when no peer was started or it was already joined; join would throw then.
    if (reader.joinable())
        reader.join();
}
