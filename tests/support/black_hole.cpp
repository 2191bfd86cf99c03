#include "support/black_hole.h"

#include "support/scripted_server.h"

#include <gtest/gtest.h>

#include <arpa/inet.h>
#include <cerrno>
#include <cstring>
#include <fcntl.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

namespace testing_support {

namespace {

sockaddr_in At(const std::string& address) {
    sockaddr_in where{};
    where.sin_family = AF_INET;
    where.sin_port = htons(ScriptedServer::port);
    ::inet_pton(AF_INET, address.c_str(), &where.sin_addr);
    return where;
}

enum class Connect { Made, Pending, Failed };

// A non-blocking connect to `where` and its state after at most `waitMs`; its socket in `fd`.
Connect ConnectFor(const sockaddr_in& where, int waitMs, int& fd) {
    fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC | SOCK_NONBLOCK, 0);
    if (fd < 0)
        return Connect::Failed;
    if (::connect(fd, reinterpret_cast<const sockaddr*>(&where), sizeof where) == 0)
        return Connect::Made;
    if (errno != EINPROGRESS)
        return Connect::Failed;
    pollfd p{fd, POLLOUT, 0};
    if (::poll(&p, 1, waitMs) != 1)
        return Connect::Pending;
    int error = 0;
    socklen_t size = sizeof error;
    ::getsockopt(fd, SOL_SOCKET, SO_ERROR, &error, &size);
    return error == 0 ? Connect::Made : Connect::Failed;
}

} // namespace

BlackHole::BlackHole() {
    address_ = PickLoopbackAddress();
    if (address_.empty()) {
        ADD_FAILURE() << "BlackHole: no loopback address";
        return;
    }
    const sockaddr_in where = At(address_);
    listener_ = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    const int on = 1;
    ::setsockopt(listener_, SOL_SOCKET, SO_REUSEADDR, &on, sizeof on);
    if (listener_ < 0 ||
        ::bind(listener_, reinterpret_cast<const sockaddr*>(&where), sizeof where) ||
        ::listen(listener_, 0) != 0) {
        ADD_FAILURE() << "BlackHole: listen on " << address_ << ": " << std::strerror(errno);
        address_.clear();
        return;
    }
    // A backlog of 0 queues one connection; a few more make sure. The first connect that does
    // not complete shows that the queue is full and SYNs are dropped: it stays, unanswered.
    for (int i = 0; i < 8; ++i) {
        int fd = -1;
        const Connect state = ConnectFor(where, 300, fd);
        if (fd >= 0)
            fillers_.push_back(fd);
        if (state == Connect::Pending)
            return;
        if (state == Connect::Failed)
            break;
    }
    ADD_FAILURE() << "BlackHole: " << address_ << " does not drop connects";
    address_.clear();
}

BlackHole::~BlackHole() {
    for (const int fd : fillers_)
        ::close(fd);
    if (listener_ >= 0)
        ::close(listener_);
}

} // namespace testing_support
