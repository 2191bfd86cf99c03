/*
 * Binds TCP sockets to port 0, so that the host picks the port, and reads its choice back with
 * getsockname. One bind helper serves both entry points: one keeps the socket and listens on it,
 * the other closes it and hands back the number alone. The IPv6 probe is such a bind on ::1.
 */
#include "support/free_port.h"

#include <gtest/gtest.h>

#include <arpa/inet.h>
#include <cerrno>
#include <cstring>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

namespace testing_support {
namespace {

// Binds a TCP socket to address:0; -1 when that fails.
int BindAnyPort(const std::string& address, uint16_t& port) {
    // Zeroed, so the port stays 0 in either view of these bytes; that 0 asks the host for a free
    // port.
    sockaddr_storage where{};
    socklen_t size = 0;
    auto* v4 = reinterpret_cast<sockaddr_in*>(&where);
    auto* v6 = reinterpret_cast<sockaddr_in6*>(&where);
    if (::inet_pton(AF_INET, address.c_str(), &v4->sin_addr) == 1) {
        v4->sin_family = AF_INET;
        size = sizeof *v4;
    } else if (::inet_pton(AF_INET6, address.c_str(), &v6->sin6_addr) == 1) {
        v6->sin6_family = AF_INET6;
        size = sizeof *v6;
    } else {
        return -1;
    }
    const int fd = ::socket(where.ss_family, SOCK_STREAM | SOCK_CLOEXEC, 0);
    if (fd < 0)
        return -1;
    // getsockname overwrites the port 0 in the address with the one bound.
    if (::bind(fd, reinterpret_cast<sockaddr*>(&where), size) != 0 ||
        ::getsockname(fd, reinterpret_cast<sockaddr*>(&where), &size) != 0) {
        ::close(fd);
        return -1;
    }
    port = ntohs(where.ss_family == AF_INET ? v4->sin_port : v6->sin6_port);
    return fd;
}

} // namespace

int ListenOnFreePort(const std::string& address, uint16_t& port) {
    const int fd = BindAnyPort(address, port);
    if (fd < 0 || ::listen(fd, 16) != 0) {
        ADD_FAILURE() << "ListenOnFreePort(" << address << "): " << std::strerror(errno);
        if (fd >= 0)
            ::close(fd);
        return -1;
    }
    return fd;
}

uint16_t FreePort(const std::string& address) {
    uint16_t port = 0;
    const int fd = BindAnyPort(address, port);
    // 0 can stand for failure because a bound socket has a nonzero port.
    if (fd < 0)
        return 0;
    ::close(fd);
    return port;
}

bool HasIpv6Loopback() {
    return FreePort("::1") != 0;
}

} // namespace testing_support
