// The socket library stand-in, against the scripted server. This file uses the platform's names
// only: the host's socket headers define several of them as macros.
#include "platform/winsock.h"

#include "support/free_port.h"
#include "support/scripted_server.h"

#include <gtest/gtest.h>

#include <chrono>
#include <thread>

#include <algorithm>
#include <array>
#include <csignal>
#include <cstring>
#include <fcntl.h>
#include <string>
#include <string_view>
#include <unistd.h>
#include <vector>

namespace {

using namespace testing_support;
using namespace std::chrono_literals;
namespace ws = platform;

class Sockets : public testing::Test {
  protected:
    void SetUp() override {
        ws::WSADATA data{};
        ASSERT_EQ(ws::WSAStartup(ws::MAKEWORD(2, 2), &data), 0);
    }
    void TearDown() override {
        if (s_ != ws::INVALID_SOCKET)
            ws::closesocket(s_);
        ws::WSACleanup();
    }

    ws::SOCKET open() {
        s_ = ws::socket(ws::AF_INET, ws::SOCK_STREAM, ws::IPPROTO_TCP);
        EXPECT_NE(s_, ws::INVALID_SOCKET) << ws::WSAGetLastError();
        return s_;
    }
    void bound(int option, ws::DWORD milliseconds) {
        ASSERT_EQ(ws::setsockopt(s_, ws::SOL_SOCKET, option,
                                 reinterpret_cast<const char*>(&milliseconds), sizeof milliseconds),
                  0);
    }
    // 0 or the last error of a failed connect.
    int connectTo(const std::string& address) {
        ws::sockaddr_in where{};
        where.sin_family = ws::AF_INET;
        where.sin_port = ws::htons(2525);
        where.sin_addr.s_addr = ws::inet_addr(address.c_str());
        if (ws::connect(s_, &where, sizeof where) == 0)
            return 0;
        return ws::WSAGetLastError();
    }
    std::string receive() {
        char buffer[512];
        const int n = ws::recv(s_, buffer, sizeof buffer, 0);
        return n > 0 ? std::string(buffer, static_cast<std::size_t>(n)) : std::string();
    }

    ws::SOCKET s_ = ws::INVALID_SOCKET;
};

TEST_F(Sockets, TalksToAServer) {
    ScriptedServer server(Script{Reply("220 hi\r\n"), Reply("250 ok\r\n")});
    open();
    ASSERT_EQ(connectTo(server.address()), 0);
    EXPECT_EQ(receive(), "220 hi\r\n");
    // A piece marked "more follows" is delivered together with the piece after it.
    const std::string line = "EHLO me\r\n";
    ASSERT_EQ(ws::send(s_, line.data(), 5, ws::MSG_MORE_DATA), 5);
    ASSERT_EQ(ws::send(s_, line.data() + 5, 4, 0), 4);
    EXPECT_EQ(receive(), "250 ok\r\n");
    EXPECT_EQ(ws::closesocket(s_), 0);
    s_ = ws::INVALID_SOCKET;
    EXPECT_EQ(server.connection(0).received, line);
}

TEST_F(Sockets, ConnectToAnAddressWithoutServerIsRefused) {
    const std::string nobody = PickLoopbackAddress();
    ASSERT_FALSE(nobody.empty());
    open();
    EXPECT_EQ(connectTo(nobody), ws::WSAECONNREFUSED);
}

TEST_F(Sockets, ReceiveBoundBySoRcvtimeoTimesOut) {
    ScriptedServer server(Script{GoSilent()});
    open();
    bound(ws::SO_RCVTIMEO, 200);
    ASSERT_EQ(connectTo(server.address()), 0);
    char buffer[16];
    const auto start = Clock::now();
    EXPECT_EQ(ws::recv(s_, buffer, sizeof buffer, 0), ws::SOCKET_ERROR);
    EXPECT_EQ(ws::WSAGetLastError(), ws::WSAETIMEDOUT);
    EXPECT_GE(Clock::now() - start, 190ms); // the host rounds the bound to its clock ticks
}

TEST_F(Sockets, ConnectBoundBySoSndtimeoTimesOut) {
    // The scripted server stays in its first, silent connection; the connections after it wait
    // in its accept queue until that is full, and the host then drops further requests, so a
    // connect waits for an answer that does not come.
    ScriptedServer server(Script{GoSilent()});
    std::vector<ws::SOCKET> queued;
    bool timedOut = false;
    for (int i = 0; i < 64 && !timedOut; ++i) {
        open();
        bound(ws::SO_SNDTIMEO, 300);
        const auto start = Clock::now();
        const int error = connectTo(server.address());
        if (error == 0) {
            queued.push_back(s_);
            continue;
        }
        timedOut = true;
        EXPECT_EQ(error, ws::WSAETIMEDOUT);
        EXPECT_GE(Clock::now() - start, 300ms);
    }
    EXPECT_TRUE(timedOut);
    for (ws::SOCKET s : queued)
        ws::closesocket(s);
}

TEST_F(Sockets, SendAndReceiveOnAResetConnectionFailWithoutSignal) {
    // With the default action of SIGPIPE the process would end here if a send raised it.
    ASSERT_EQ(std::signal(SIGPIPE, SIG_DFL), SIG_DFL);
    ScriptedServer server(Script{Reply("220 hi\r\n"), ResetConnection()});
    open();
    ASSERT_EQ(connectTo(server.address()), 0);
    EXPECT_EQ(receive(), "220 hi\r\n");
    ASSERT_EQ(ws::send(s_, "QUIT\r\n", 6, 0), 6);
    char buffer[16];
    EXPECT_EQ(ws::recv(s_, buffer, sizeof buffer, 0), ws::SOCKET_ERROR);
    EXPECT_EQ(ws::WSAGetLastError(), ws::WSAECONNRESET);
    EXPECT_EQ(ws::send(s_, "QUIT\r\n", 6, 0), ws::SOCKET_ERROR);
    EXPECT_EQ(ws::WSAGetLastError(), ws::WSAECONNRESET);
}

TEST_F(Sockets, OrderlyCloseIsAnEmptyReceive) {
    ScriptedServer server(Script{CloseConnection()});
    open();
    ASSERT_EQ(connectTo(server.address()), 0);
    char buffer[16];
    EXPECT_EQ(ws::recv(s_, buffer, sizeof buffer, 0), 0);
}

TEST_F(Sockets, ResolvesLocalhostAndRefusesUnknownNames) {
    const ws::hostent* host = ws::gethostbyname("localhost");
    ASSERT_NE(host, nullptr);
    EXPECT_EQ(host->h_addrtype, ws::AF_INET);
    EXPECT_EQ(host->h_length, 4);
    ASSERT_NE(host->h_addr_list[0], nullptr);
    ws::in_addr first{};
    std::memcpy(&first.s_addr, host->h_addr_list[0], 4);
    EXPECT_EQ(std::string(ws::inet_ntoa(first)), "127.0.0.1");

    // .invalid never resolves (RFC 6761, 6.4); without a resolver the answer may be "try again".
    EXPECT_EQ(ws::gethostbyname("no-such-host.invalid"), nullptr);
    EXPECT_TRUE(ws::WSAGetLastError() == ws::WSAHOST_NOT_FOUND ||
                ws::WSAGetLastError() == ws::WSATRY_AGAIN)
        << ws::WSAGetLastError();
    EXPECT_EQ(ws::gethostbyname(nullptr), nullptr);
}

// The bounded resolver: both families in the resolver's order, the test override, and a resolver
// that never answers, which the caller leaves behind when the bound has passed.
TEST_F(Sockets, ResolvesNamesOfBothFamiliesWithinABound) {
    const auto text = [](const ws::SOCKADDR_INET& a) {
        char out[ws::INET6_ADDRESS_TEXT_SIZE] = {};
        const void* bytes = a.si_family == ws::AF_INET ? static_cast<const void*>(&a.Ipv4.sin_addr)
                                                       : &a.Ipv6.sin6_addr;
        return ws::inet_ntop(a.si_family, bytes, out, sizeof out) ? std::string(out) : "?";
    };
    ws::HOST_ADDRESSES list{};
    ASSERT_EQ(ws::GetHostAddresses("localhost", 20000, &list), 0);
    ASSERT_GE(list.count, 1);
    bool loopback = false;
    for (int i = 0; i < list.count; ++i)
        loopback =
            loopback || text(list.address[i]) == "127.0.0.1" || text(list.address[i]) == "::1";
    EXPECT_TRUE(loopback);
    const int unknown = ws::GetHostAddresses("no-such-host.invalid", 20000, &list);
    EXPECT_TRUE(unknown == ws::WSAHOST_NOT_FOUND || unknown == ws::WSATRY_AGAIN) << unknown;

    const char* const addresses[] = {"127.9.9.9", "::1", "not an address"};
    ws::SetHostAddressesOverride("mail.test", addresses, false);
    list = {};
    ASSERT_EQ(ws::GetHostAddresses("mail.test", 20000, &list), 0);
    ASSERT_EQ(list.count, 2);
    EXPECT_EQ(text(list.address[0]), "127.9.9.9");
    EXPECT_EQ(text(list.address[1]), "::1");

    ws::SetHostAddressesOverride("mail.test", {}, true);
    EXPECT_EQ(ws::GetHostAddresses("mail.test", 200, &list), ws::WSAETIMEDOUT);
    ws::SetHostAddressesOverride(nullptr, {}, false);
    EXPECT_EQ(ws::GetHostAddresses(nullptr, 200, &list), ws::WSAEFAULT);
}

// Lookups that their callers left behind are bounded: while four are still running, a new one
// fails at once as timed out, even of a name that would answer; once they end, lookups run again.
TEST_F(Sockets, LookupsLeftBehindAreBounded) {
    ws::HOST_ADDRESSES list{};
    ws::SetHostAddressesOverride("silent.test", {}, true);
    for (int i = 0; i < 4; ++i)
        EXPECT_EQ(ws::GetHostAddresses("silent.test", 10, &list), ws::WSAETIMEDOUT);
    EXPECT_EQ(ws::GetHostAddresses("localhost", 20000, &list), ws::WSAETIMEDOUT);
    ws::SetHostAddressesOverride(nullptr, {}, false); // the four end now
    int answered = ws::WSAETIMEDOUT;
    for (int i = 0; i < 200 && answered == ws::WSAETIMEDOUT; ++i) {
        std::this_thread::sleep_for(std::chrono::milliseconds(10));
        answered = ws::GetHostAddresses("localhost", 20000, &list);
    }
    EXPECT_EQ(answered, 0);
}

// An IPv6 socket connects to ::1; a socket of the other family refuses the address.
TEST_F(Sockets, ConnectsOverIpv6) {
    if (!HasIpv6Loopback())
        GTEST_SKIP() << "no IPv6 loopback on this host";
    uint16_t port = 0;
    const int listener = ListenOnFreePort("::1", port);
    ASSERT_GE(listener, 0);
    ws::SOCKADDR_INET where{};
    where.Ipv6.sin6_family = ws::AF_INET6;
    where.Ipv6.sin6_port = ws::htons(port);
    ASSERT_EQ(ws::inet_pton(ws::AF_INET6, "::1", &where.Ipv6.sin6_addr), 1);
    s_ = ws::socket(ws::AF_INET6, ws::SOCK_STREAM, ws::IPPROTO_TCP);
    ASSERT_NE(s_, ws::INVALID_SOCKET);
    EXPECT_EQ(ws::connect(s_, &where, sizeof where), 0) << ws::WSAGetLastError();
    ws::closesocket(s_);
    s_ = ws::INVALID_SOCKET;
    open(); // IPv4
    EXPECT_EQ(ws::connect(s_, &where, sizeof where), ws::SOCKET_ERROR);
    EXPECT_EQ(ws::WSAGetLastError(), ws::WSAEAFNOSUPPORT);
    ::close(listener);
}

// An address in network byte order is its four bytes as they stand in memory, on a host of either
// byte order, and so is a port from htons.
TEST(SocketAddresses, DottedTextsAndOthers) {
    using Bytes = std::array<unsigned char, 4>;
    auto bytesOf = [](uint32_t address) {
        Bytes b{};
        std::memcpy(b.data(), &address, b.size());
        return b;
    };
    auto addressOf = [](Bytes b) {
        uint32_t address = 0;
        std::memcpy(&address, b.data(), b.size());
        return address;
    };
    const Bytes none{0xFF, 0xFF, 0xFF, 0xFF};
    const struct {
        const char* text;
        Bytes want;
    } cases[] = {
        {"192.168.0.10", {192, 168, 0, 10}},
        {"127.0.0.1", {127, 0, 0, 1}},
        {"localhost", none},
        {"", none},
        {"1.2.3.256", none},
        {nullptr, none},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.text ? c.text : "(null)");
        EXPECT_EQ(bytesOf(ws::inet_addr(c.text)), c.want);
    }
    EXPECT_EQ(bytesOf(ws::INADDR_NONE), none);
    EXPECT_EQ(std::string(ws::inet_ntoa(ws::in_addr{addressOf({192, 168, 0, 10})})),
              "192.168.0.10");
    EXPECT_EQ(std::string(ws::inet_ntoa(ws::in_addr{addressOf(none)})), "255.255.255.255");
    const uint16_t port = ws::htons(2525);
    unsigned char portBytes[2];
    std::memcpy(portBytes, &port, 2);
    EXPECT_EQ(portBytes[0], 0x09);
    EXPECT_EQ(portBytes[1], 0xDD);
}

TEST(SocketStartup, GrantsTwoTwoOrWhatATestSays) {
    const int startups = ws::WsaStartupCount();
    const int cleanups = ws::WsaCleanupCount();
    ws::WSADATA data{};
    ASSERT_EQ(ws::WSAStartup(ws::MAKEWORD(2, 2), &data), 0);
    EXPECT_EQ(data.wVersion, ws::MAKEWORD(2, 2));

    ws::SetWsaStartupBehaviour(ws::MAKEWORD(2, 1), 0);
    ASSERT_EQ(ws::WSAStartup(ws::MAKEWORD(2, 2), &data), 0);
    EXPECT_EQ(data.wVersion, ws::MAKEWORD(2, 1));

    ws::SetWsaStartupBehaviour(ws::MAKEWORD(2, 2), ws::WSASYSNOTREADY);
    EXPECT_EQ(ws::WSAStartup(ws::MAKEWORD(2, 2), &data), ws::WSASYSNOTREADY);

    EXPECT_EQ(ws::WsaStartupCount() - startups, 3);
    EXPECT_EQ(ws::WSACleanup(), 0);
    EXPECT_EQ(ws::WSACleanup(), 0);
    // The failed start opened nothing to clean up.
    EXPECT_EQ(ws::WSACleanup(), ws::SOCKET_ERROR);
    EXPECT_EQ(ws::WSAGetLastError(), ws::WSANOTINITIALISED);
    EXPECT_EQ(ws::WsaCleanupCount() - cleanups, 3);
}

TEST(SocketStartup, NoSocketBeforeStartup) {
    EXPECT_EQ(ws::socket(ws::AF_INET, ws::SOCK_STREAM, ws::IPPROTO_TCP), ws::INVALID_SOCKET);
    EXPECT_EQ(ws::WSAGetLastError(), ws::WSANOTINITIALISED);
}

TEST_F(Sockets, HandlesAreNeverZeroAndNotInherited) {
    // With stdin closed the host hands out descriptor 0 first; the platform never uses 0.
    ASSERT_EQ(::close(0), 0);
    open();
    EXPECT_GT(s_, 0);
    EXPECT_TRUE(::fcntl(static_cast<int>(s_), F_GETFD) & FD_CLOEXEC);
}

TEST_F(Sockets, RefusesWhatIsNotASocket) {
    int pipeFds[2];
    ASSERT_EQ(::pipe(pipeFds), 0);
    // A handle whose number belongs to a file is not closed.
    EXPECT_EQ(ws::closesocket(pipeFds[1]), ws::SOCKET_ERROR);
    EXPECT_EQ(ws::WSAGetLastError(), ws::WSAENOTSOCK);
    EXPECT_EQ(::write(pipeFds[1], "x", 1), 1);
    for (ws::SOCKET bad : {ws::SOCKET{0}, ws::INVALID_SOCKET}) {
        char c = 0;
        EXPECT_EQ(ws::send(bad, &c, 1, 0), ws::SOCKET_ERROR);
        EXPECT_EQ(ws::WSAGetLastError(), ws::WSAENOTSOCK);
        EXPECT_EQ(ws::recv(bad, &c, 1, 0), ws::SOCKET_ERROR);
        EXPECT_EQ(ws::WSAGetLastError(), ws::WSAENOTSOCK);
        EXPECT_EQ(ws::closesocket(bad), ws::SOCKET_ERROR);
    }
    open();
    EXPECT_EQ(ws::closesocket(s_), 0);
    EXPECT_EQ(ws::closesocket(s_), ws::SOCKET_ERROR);
    EXPECT_EQ(ws::WSAGetLastError(), ws::WSAENOTSOCK);
    s_ = ws::INVALID_SOCKET;
    ::close(pipeFds[0]);
    ::close(pipeFds[1]);
}

// The in-process socket of tests and fuzzing: each receive takes what is left of one piece, as
// much as fits; then 0, the peer's close. Sends are taken whole, bounds are accepted, and a closed
// one is no socket any more.
TEST(MemorySocket, HandsOutOnePiecePerReceive) {
    const std::string_view pieces[] = {"220 a\r\n", "", "250-b\r\n250 c\r\n"};
    const ws::SOCKET s = ws::OpenMemorySocket(pieces);
    ASSERT_NE(s, ws::INVALID_SOCKET);
    const ws::DWORD bound = 1000;
    EXPECT_EQ(ws::setsockopt(s, ws::SOL_SOCKET, ws::SO_RCVTIMEO,
                             reinterpret_cast<const char*>(&bound), sizeof bound),
              0);
    EXPECT_EQ(ws::send(s, "EHLO x\r\n", 8, 0), 8);
    ws::sockaddr_in peer{};
    peer.sin_family = ws::AF_INET;
    EXPECT_EQ(ws::connect(s, &peer, sizeof peer), ws::SOCKET_ERROR);
    EXPECT_EQ(ws::WSAGetLastError(), ws::WSAEISCONN);

    char buffer[64];
    const auto receive = [&](int room) {
        const int n = ws::recv(s, buffer, room, 0);
        return n < 0 ? std::string("error") : std::string(buffer, static_cast<size_t>(n));
    };
    EXPECT_EQ(receive(64), "220 a\r\n");     // a whole piece, not joined with the next
    EXPECT_EQ(receive(5), "250-b");          // the empty piece passed over, the rest cut to fit
    EXPECT_EQ(receive(64), "\r\n250 c\r\n"); // the rest of the same piece
    EXPECT_EQ(receive(64), "");              // every piece taken: the peer has closed
    EXPECT_EQ(ws::closesocket(s), 0);
    EXPECT_EQ(receive(64), "error");
    EXPECT_EQ(ws::WSAGetLastError(), ws::WSAENOTSOCK);
    EXPECT_EQ(ws::closesocket(s), ws::SOCKET_ERROR);

    std::vector<ws::SOCKET> all;
    for (int i = 0; i < ws::MEMORY_SOCKETS_MAX; ++i)
        all.push_back(ws::OpenMemorySocket({}));
    EXPECT_EQ(std::count(all.begin(), all.end(), ws::INVALID_SOCKET), 0);
    EXPECT_EQ(ws::OpenMemorySocket({}), ws::INVALID_SOCKET);
    EXPECT_EQ(ws::WSAGetLastError(), ws::WSAEMFILE);
    for (const ws::SOCKET m : all)
        EXPECT_EQ(ws::closesocket(m), 0);
}

} // namespace
