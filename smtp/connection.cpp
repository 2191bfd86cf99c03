// The SMTP connection: connect, TLS, the send and receive primitives, and the reply reader that
// keeps what follows a reply for the next read.
#include "smtp/connection.h"

#include "diag/printable.h"
#include "diag/trace.h"

#include "platform/file.h"
#include "platform/time.h"
#include "platform/utilkit.h"

#include <algorithm>
#include <array>
#include <cstring>
#include <string_view>

namespace {

using platform::WCHAR;

// RFC 5321, 4.5.3.2: the least time a client should wait, in milliseconds, per kind of wait.
constexpr std::array<uint32_t, 4> DEFAULT_WAIT_MS = {
    5 * 60 * 1000,  // Wait::Command: connect, greeting, every command's reply (4.5.3.2.1, .2, .7)
    2 * 60 * 1000,  // Wait::DataReply: the reply to DATA (4.5.3.2.3)
    3 * 60 * 1000,  // Wait::DataBlock: each send of mail data (4.5.3.2.5)
    10 * 60 * 1000, // Wait::FinalReply: the reply after the terminating line (4.5.3.2.6)
};

// The address text of the logon: a dotted IPv4 address is held when it is shorter than the 20
// bytes the device's logon always had (longer texts that inet_addr takes are held in their
// dotted form); an IPv6 address needs up to INET6_ADDRESS_TEXT_SIZE.
constexpr int IPV4_TEXT_SIZE = 20;
constexpr int ADDRESS_TEXT_SIZE = platform::INET6_ADDRESS_TEXT_SIZE;

// The progress line of a send shows the bytes sent, zero-terminated in a copy of their own because
// `data` need not end with a zero byte where `length` ends. A trace line holds TRACE_LINE_MAX
// characters in all, so more than that could never be shown.
constexpr int PROGRESS_COPY_SIZE = TRACE_LINE_MAX + 1;

// A wait that runs until a deadline on the monotonic clock, so that a call made of several host
// calls (a send in pieces, a reply in pieces) is bounded as a whole, not per piece.
class Deadline {
  public:
    Deadline(const SmtpConnection& connection, Wait wait)
        : end_(platform::GetTickCount64() + WaitMilliseconds(connection.TimeoutSeconds, wait)) {}
    // Milliseconds left, at least 1 while time is left (0 would mean "no bound" to the socket);
    // 0 when the deadline has passed.
    uint32_t Left() const {
        const uint64_t now = platform::GetTickCount64();
        if (now >= end_)
            return 0;
        return static_cast<uint32_t>(std::max<uint64_t>(end_ - now, 1));
    }

  private:
    uint64_t end_;
};

// Bounds the next host call on the connection's socket by what is left of `deadline`. False with
// the error code in `error` when no time is left or the bound cannot be set: the call must not
// run unbounded.
bool BoundNextCall(SmtpConnection& connection, int option, const Deadline& deadline, int& error) {
    const platform::DWORD left = deadline.Left();
    if (left == 0) {
        error = platform::WSAETIMEDOUT;
        return false;
    }
    BoundInForce& inForce =
        option == platform::SO_SNDTIMEO ? connection.SendBound : connection.ReceiveBound;
    if (inForce.socket == connection.Socket && inForce.milliseconds == left)
        return true;
    if (platform::setsockopt(connection.Socket, platform::SOL_SOCKET, option,
                             reinterpret_cast<const char*>(&left), sizeof left) != 0) {
        error = platform::WSAGetLastError();
        inForce = BoundInForce{};
        return false;
    }
    inForce = {connection.Socket, left};
    return true;
}

// Why a send or a receive failed: the platform's code, and over TLS the TLS layer's reason.
struct Failure {
    int code = 0;
    const char* tlsReason = nullptr;
};

// A failed call of the TLS layer, or a deadline that had passed before it.
int TlsFailure(platform::DWORD left, Failure& failure) {
    failure.code =
        left == 0 ? platform::WSAETIMEDOUT : static_cast<int>(platform::TlsGetLastError());
    failure.tlsReason = left == 0 ? "timed out" : platform::TlsLastReason();
    return platform::SOCKET_ERROR;
}

// One host send or receive on the connection, bounded by what is left of `deadline`:
// through the TLS connection when there is one (the TLS layer bounds all the host calls of one
// call itself), on the socket otherwise.
int SendPiece(SmtpConnection& connection, const char* data, int32_t length, int flags,
              const Deadline& deadline, Failure& failure) {
    if (connection.Tls != nullptr) {
        const platform::DWORD left = deadline.Left();
        const int n = left == 0 ? platform::SOCKET_ERROR
                                : platform::TlsSend(connection.Tls, data, length, flags, left);
        return n == platform::SOCKET_ERROR ? TlsFailure(left, failure) : n;
    }
    if (!BoundNextCall(connection, platform::SO_SNDTIMEO, deadline, failure.code))
        return platform::SOCKET_ERROR;
    const int n = platform::send(connection.Socket, data, length, flags);
    if (n == platform::SOCKET_ERROR)
        failure.code = platform::WSAGetLastError();
    return n;
}

int ReceivePiece(SmtpConnection& connection, char* into, int room, const Deadline& deadline,
                 Failure& failure) {
    if (connection.Tls != nullptr) {
        const platform::DWORD left = deadline.Left();
        const int n = left == 0 ? platform::SOCKET_ERROR
                                : platform::TlsRecv(connection.Tls, into, room, left);
        return n == platform::SOCKET_ERROR ? TlsFailure(left, failure) : n;
    }
    if (!BoundNextCall(connection, platform::SO_RCVTIMEO, deadline, failure.code))
        return platform::SOCKET_ERROR;
    const int n = platform::recv(connection.Socket, into, room, 0);
    if (n == platform::SOCKET_ERROR)
        failure.code = platform::WSAGetLastError();
    return n;
}

// Sends all `length` bytes: the host may take fewer than offered, and a mail whose middle went
// missing would be corrupt, so the rest is offered again until all are sent or a send fails.
bool SendAll(SmtpConnection& connection, const char* data, int32_t length, Wait wait, bool more,
             Failure& failure) {
    const Deadline deadline(connection, wait);
    int32_t sent = 0;
    do {
        const int32_t rest = length - sent;
        const int flags = more ? platform::MSG_MORE_DATA : 0;
        const int n = SendPiece(connection, data + sent, rest, flags, deadline, failure);
        if (n == platform::SOCKET_ERROR)
            return false;
        if (n <= 0 && rest > 0) {
            // A blocking send that takes nothing of a non-empty piece would loop for ever.
            failure.code = platform::WSAENOBUFS;
            return false;
        }
        sent += n;
    } while (sent < length);
    return true;
}

bool SendToServer(SmtpConnection& connection, const char* data, int32_t length, Wait wait,
                  bool more, bool secret) {
    Failure failure;
    if (!SendAll(connection, data, length, wait, more, failure)) {
        if (failure.tlsReason != nullptr)
            TraceError(u"send2smtp(): Error: Could not send over TLS: %hs (Error code = 0x%08x)\n",
                       failure.tlsReason, failure.code);
        else
            TraceError(u"send2smtp(): Error: Could not send to socket! (Error code = 0x%08x)\n",
                       failure.code);
        return false;
    }
    if (secret) {
        TraceProgress(u"send2smtp(): (credential line not shown)\n");
        return true;
    }
    // The copy is made for the progress line alone (a mail's data passes here in full buffers).
    if (!ZoneOn(ZONE_DEFAULT))
        return true;
    char shown[PROGRESS_COPY_SIZE];
    ShowPrintable(std::string_view(data, static_cast<size_t>(std::max<int32_t>(length, 0))), shown);
    TraceProgress(u"send2smtp(): %hs\n", shown);
    return true;
}

// Follows the lines of a reply as its bytes arrive, to tell when the reply is complete.
//
// RFC 5321, 4.2.1: every line of a multi-line reply but the last has a hyphen after its code
// ("250-"); the last has a blank after the code, or nothing. So a complete line (ended by LF)
// that does not begin with three digits and a hyphen ends the reply. That holds for a line of any
// other shape too (no code, a short code, text before the code): nothing in such a line announces
// more, waiting for more would only run into the bound, and its class (-1 when it does not begin
// with a digit of 2 to 5) already fails the step that reads it.
class ReplyLines {
  public:
    // Takes the next bytes: the count of them that the reply holds, up to and including the LF
    // of its last line, once the reply is complete; NOT_ENDED while it is not.
    static constexpr size_t NOT_ENDED = SIZE_MAX;
    size_t Take(std::string_view bytes) {
        for (size_t i = 0; i < bytes.size(); ++i) {
            const char c = bytes[i];
            if (c == '\n') {
                if (!IsContinuation())
                    return i + 1;
                column_ = 0;
                continue;
            }
            if (column_ < static_cast<int>(head_.size()))
                head_[column_] = c;
            if (column_ <= static_cast<int>(head_.size()))
                ++column_;
        }
        return NOT_ENDED;
    }

  private:
    bool IsContinuation() const {
        const auto digit = [](char c) { return c >= '0' && c <= '9'; };
        return column_ >= 4 && digit(head_[0]) && digit(head_[1]) && digit(head_[2]) &&
               head_[3] == '-';
    }

    std::array<char, 4> head_{};
    int column_ = 0; // bytes of the current line so far, counted up to 5
};

// Appends what the reply holds of `bytes` to its text, up to REPLY_TEXT_MAX bytes in all.
void Keep(SmtpReply& reply, std::string_view bytes) {
    const size_t room = static_cast<size_t>(REPLY_TEXT_MAX) - reply.length;
    const size_t kept = bytes.copy(reply.text + reply.length, room);
    reply.length += kept;
    if (kept < bytes.size())
        reply.cut = true;
}

// Reads one reply: from the bytes that the read before left in `received`, then from the
// connection. The bytes after the reply's last line stay there for the next read: a server
// that sends two replies at once (pipelining, RFC 2920) has sent the second for the next one.
bool ReceiveReply(SmtpConnection& connection, SmtpReply& reply, Wait wait, Failure& failure) {
    const Deadline deadline(connection, wait);
    ReplyLines lines;
    ReceivedBytes& received = connection.Received;
    for (;;) {
        if (received.start == received.end) {
            const int n =
                ReceivePiece(connection, received.bytes, RECEIVE_BUFFER_SIZE, deadline, failure);
            if (n == platform::SOCKET_ERROR)
                return false;
            received.start = received.end = 0;
            if (n == 0)
                return true; // closed by the server: what came is the reply, maybe empty
            received.end = static_cast<size_t>(n);
        }
        const std::string_view bytes(received.bytes + received.start,
                                     received.end - received.start);
        const size_t taken = lines.Take(bytes);
        const size_t used = taken == ReplyLines::NOT_ENDED ? bytes.size() : taken;
        Keep(reply, bytes.substr(0, used));
        received.start += used;
        if (taken != ReplyLines::NOT_ENDED) {
            reply.complete = true;
            return true;
        }
    }
}

// A socket for an address of `family`, or INVALID_SOCKET with its line.
platform::SOCKET NewSocket(int family) {
    const platform::SOCKET s =
        platform::socket(family, platform::SOCK_STREAM, platform::IPPROTO_TCP);
    if (s == platform::INVALID_SOCKET)
        TraceError(u"SMTP_Logon(): Error: Could not create socket! (Error code = 0x%08x)\n",
                   platform::WSAGetLastError());
    return s;
}

// Sets TCP_NODELAY on the connection's socket.
void SetNoDelay(platform::SOCKET s) {
    // Every command and the last piece of the mail data are sent unmarked and then a reply is
    // awaited: with Nagle's rule (RFC 896) the host would hold such a short last segment until the
    // server acknowledges the data before it, which a server that delays its ACKs (RFC 1122,
    // 4.2.3.2) does only after some 40 ms. The pieces of the mail data stay joined all the same:
    // each but the last is sent with MSG_MORE_DATA. Without the option the mail still goes, only
    // slower, so a failure to set it is reported and not fatal.
    const platform::DWORD on = 1;
    if (platform::setsockopt(s, platform::IPPROTO_TCP, platform::TCP_NO_DELAY,
                             reinterpret_cast<const char*>(&on), sizeof on) != 0)
        TraceError(u"SMTP_Logon(): Error: Could not set TCP_NODELAY on socket! (Error code = "
                   u"0x%08x)\n",
                   platform::WSAGetLastError());
}

// Makes `s` the connection's socket, closing the one before (a socket whose connect failed is not
// used again).
void TakeSocket(SmtpConnection& connection, platform::SOCKET s) {
    if (connection.Socket != platform::INVALID_SOCKET && connection.Socket != s)
        platform::closesocket(connection.Socket);
    connection.Socket = s;
    connection.SendBound = connection.ReceiveBound = BoundInForce{};
}

// Makes the connection's socket for an address of `family`, closing the one before.
bool OpenSocket(SmtpConnection& connection, int family) {
    TakeSocket(connection, platform::INVALID_SOCKET);
    const platform::SOCKET s = NewSocket(family);
    if (s == platform::INVALID_SOCKET)
        return false;
    TakeSocket(connection, s);
    SetNoDelay(s);
    return true;
}

// The text form of a resolved address into `text`.
void AddressText(const platform::SOCKADDR_INET& a, char (&text)[ADDRESS_TEXT_SIZE]) {
    const void* bytes = a.si_family == platform::AF_INET
                            ? static_cast<const void*>(&a.Ipv4.sin_addr)
                            : static_cast<const void*>(&a.Ipv6.sin6_addr);
    if (platform::inet_ntop(a.si_family, bytes, text, sizeof text) == nullptr)
        text[0] = '\0';
}

// A server given as an address: a dotted IPv4 address as inet_addr takes it, or an IPv6 address,
// bare or in brackets (RFC 5321, 4.1.3 writes it so in an address literal). Fills the address
// and its text; no name lookup.
bool LiteralAddress(const char* server, platform::SOCKADDR_INET& a,
                    char (&text)[ADDRESS_TEXT_SIZE]) {
    const uint32_t dotted = platform::inet_addr(server);
    if (dotted != platform::INADDR_NONE) {
        // inet_addr also takes texts longer than the device's address text (leading zeros, text
        // after a blank); those are held in the dotted form of the address they give, never cut.
        const std::string_view given(server);
        const std::string_view held =
            given.size() < IPV4_TEXT_SIZE ? given : platform::inet_ntoa({dotted});
        held.copy(text, IPV4_TEXT_SIZE - 1);
        a.Ipv4.sin_family = platform::AF_INET;
        a.Ipv4.sin_addr.s_addr = dotted;
        return true;
    }
    std::string_view v6(server != nullptr ? server : "");
    if (v6.size() >= 2 && v6.front() == '[' && v6.back() == ']')
        v6 = v6.substr(1, v6.size() - 2);
    if (v6.empty() || v6.size() >= ADDRESS_TEXT_SIZE)
        return false;
    char bare[ADDRESS_TEXT_SIZE] = {};
    v6.copy(bare, v6.size());
    if (platform::inet_pton(platform::AF_INET6, bare, &a.Ipv6.sin6_addr) != 1)
        return false;
    a.Ipv6.sin6_family = platform::AF_INET6;
    v6.copy(text, v6.size());
    text[v6.size()] = '\0';
    return true;
}

// Keeps the facts of a failed connect in `outcome` (when not null): the error, and where to.
void NoteConnectFailure(SessionFacts* outcome, int error, std::string_view where, uint16_t port) {
    if (outcome == nullptr)
        return;
    outcome->ConnectError = error;
    char(&address)[MAIL_ADDRESS_TEXT_SIZE] = outcome->ConnectAddress;
    address[where.copy(address, sizeof address - 1)] = '\0';
    outcome->ConnectPort = port;
}

// Looks the server's name up within what is left of `deadline`.
bool ResolveServer(const char* server, uint16_t port, const Deadline& deadline,
                   platform::HOST_ADDRESSES& found, SessionFacts* outcome) {
    const platform::DWORD left = deadline.Left();
    const int error = left == 0 || server == nullptr
                          ? platform::WSAETIMEDOUT
                          : platform::GetHostAddresses(server, left, &found);
    if (error == 0 && found.count > 0)
        return true;
    // A resolver that did not answer in time says so with its code, and the outcome counts it
    // as a connect that timed out; a name that is not found gives the device's line unchanged.
    if (error != platform::WSAETIMEDOUT) {
        TraceError(u"SMTP_Logon(): Error: Could not determine ip from host!\n");
        if (outcome != nullptr)
            outcome->HostNotFound = true;
        return false;
    }
    TraceError(u"SMTP_Logon(): Error: Could not determine ip from host! (Error code = 0x%08x)\n",
               error);
    NoteConnectFailure(outcome, error, server != nullptr ? server : "", port);
    return false;
}

platform::SOCKADDR_INET WithPort(platform::SOCKADDR_INET a, uint16_t port) {
    if (a.si_family == platform::AF_INET)
        a.Ipv4.sin_port = platform::htons(port);
    else
        a.Ipv6.sin6_port = platform::htons(port);
    return a;
}

bool IsLoopback(const platform::SOCKADDR_INET& a) {
    if (a.si_family == platform::AF_INET) {
        const auto* bytes = reinterpret_cast<const unsigned char*>(&a.Ipv4.sin_addr.s_addr);
        return bytes[0] == 127; // network byte order: the first byte is the first part
    }
    const unsigned char* bytes = a.Ipv6.sin6_addr.Byte;
    const auto zeros = [&](int from, int to) {
        for (int i = from; i < to; ++i)
            if (bytes[i] != 0)
                return false;
        return true;
    };
    if (zeros(0, 15) && bytes[15] == 1)
        return true; // ::1
    return zeros(0, 10) && bytes[10] == 0xFF && bytes[11] == 0xFF && bytes[12] == 127;
}

// Connects the connection's socket to `a` at `port`, bounded by what is left of `deadline` (the
// socket's send bound also bounds the connect).
bool ConnectTo(SmtpConnection& connection, const platform::SOCKADDR_INET& address,
               std::string_view text, uint16_t port, const Deadline& deadline,
               SessionFacts* outcome) {
    const platform::SOCKADDR_INET a = WithPort(address, port);
    int error = 0;
    if (!BoundNextCall(connection, platform::SO_SNDTIMEO, deadline, error) ||
        platform::connect(connection.Socket, &a, sizeof a) != 0) {
        if (error == 0)
            error = platform::WSAGetLastError();
        NoteConnectFailure(outcome, error, text, port);
        TraceError(u"SMTP_Logon(): Error: Could not connect socket! (Error code = 0x%08x)\n",
                   error);
        return false;
    }
    connection.PeerLoopback = IsLoopback(a);
    return true;
}

// RFC 8305, 5: the least and the most time between the starts of two connection attempts (the
// "Connection Attempt Delay"; 250 ms recommended, 10 ms at the least).
constexpr uint64_t ATTEMPT_DELAY_MS = 250;
constexpr uint64_t ATTEMPT_DELAY_MIN_MS = 10;

// The connection attempts of a race: one per address begun, each with its socket while it runs.
class ConnectRace {
  public:
    ConnectRace(SmtpConnection& connection, const char* server,
                const platform::HOST_ADDRESSES& found, uint16_t port, SessionFacts* outcome)
        : connection_(connection), server_(server), found_(found), port_(port), outcome_(outcome) {}
    ~ConnectRace() {
        for (int i = 0; i < running_; ++i)
            platform::closesocket(sockets_[i]);
    }
    ConnectRace(const ConnectRace&) = delete;
    ConnectRace& operator=(const ConnectRace&) = delete;

    // The addresses in the resolver's order, each begun when the one before has failed or a
    // share of the bound after it began (at most ATTEMPT_DELAY_MS), every attempt running on
    // until the bound: the first to connect wins, and the others end. So an address that drops
    // every packet cannot use the bound up while a later one would answer, and every address
    // begins within the first half of the bound.
    bool Run(const Deadline& deadline) {
        const uint64_t count = static_cast<uint64_t>(found_.count);
        const uint64_t delay = std::clamp<uint64_t>(deadline.Left() / (2 * count),
                                                    ATTEMPT_DELAY_MIN_MS, ATTEMPT_DELAY_MS);
        uint64_t nextStart = platform::GetTickCount64();
        for (;;) {
            const uint64_t now = platform::GetTickCount64();
            // No address begins once the bound has passed, but the first always does: its
            // failure is the connect's.
            if (next_ < found_.count && (deadline.Left() != 0 || next_ == 0) &&
                (running_ == 0 || now >= nextStart)) {
                const int running = running_;
                if (!Begin())
                    return false;
                if (won_)
                    return true;
                // One that failed at once is followed at once.
                nextStart = running_ > running ? now + delay : now;
                continue;
            }
            if (running_ == 0)
                return false; // every address failed
            const platform::DWORD left = deadline.Left();
            platform::DWORD wait = left;
            if (next_ < found_.count)
                wait = static_cast<platform::DWORD>(
                    std::min<uint64_t>(left, nextStart > now ? nextStart - now : 0));
            int error = 0;
            const int ended =
                left == 0 ? platform::SOCKET_ERROR
                          : platform::ConnectWait({sockets_.data(), static_cast<size_t>(running_)},
                                                  wait, &error);
            if (ended != platform::SOCKET_ERROR) {
                if (error == 0) {
                    Win(ended);
                    return true;
                }
                Failed(ended, error);
                nextStart = now; // the next address at once (RFC 8305, 5)
                continue;
            }
            if (left == 0 || error != platform::WSAETIMEDOUT) {
                // Out of time (or the wait itself failed): every attempt still running fails.
                const int code = left == 0 ? platform::WSAETIMEDOUT : error;
                while (running_ > 0)
                    Failed(0, code);
                return false;
            }
        }
    }

  private:
    // Begins the next address: false when no socket could be made for it.
    bool Begin() {
        const int index = next_++;
        const platform::SOCKADDR_INET& address = found_.address[index];
        char text[ADDRESS_TEXT_SIZE] = {};
        AddressText(address, text);
        TraceProgress(u"SMTP_Logon(): %hs -> %hs\n", server_, text);
        // The first socket, made before the address was known, is IPv4; every other address gets
        // a socket of its own family.
        platform::SOCKET s = platform::INVALID_SOCKET;
        if (index == 0 && address.si_family == platform::AF_INET) {
            s = connection_.Socket;
            connection_.Socket = platform::INVALID_SOCKET;
        } else {
            s = NewSocket(address.si_family);
            if (s == platform::INVALID_SOCKET)
                return false;
        }
        const platform::SOCKADDR_INET a = WithPort(address, port_);
        sockets_[running_] = s;
        indexes_[running_] = index;
        ++running_;
        if (platform::ConnectStart(s, &a, sizeof a) == 0) {
            Win(running_ - 1);
            return true;
        }
        const int error = platform::WSAGetLastError();
        if (error != platform::WSAEWOULDBLOCK)
            Failed(running_ - 1, error);
        return true;
    }

    // Attempt `at` of the running ones has connected: its socket is the connection's.
    void Win(int at) {
        const platform::SOCKET s = sockets_[at];
        const int index = indexes_[at];
        Drop(at);
        TakeSocket(connection_, s);
        SetNoDelay(s);
        connection_.PeerLoopback = IsLoopback(found_.address[index]);
        won_ = true;
    }

    // Attempt `at` of the running ones has failed with `error`: its line and the outcome's facts.
    // The socket of the last failed attempt stays the connection's, for the caller to close.
    void Failed(int at, int error) {
        const platform::SOCKET s = sockets_[at];
        char text[ADDRESS_TEXT_SIZE] = {};
        AddressText(found_.address[indexes_[at]], text);
        NoteConnectFailure(outcome_, error, text, port_);
        TraceError(u"SMTP_Logon(): Error: Could not connect socket! (Error code = 0x%08x)\n",
                   error);
        Drop(at);
        TakeSocket(connection_, s);
    }

    void Drop(int at) {
        for (int i = at; i + 1 < running_; ++i) {
            sockets_[i] = sockets_[i + 1];
            indexes_[i] = indexes_[i + 1];
        }
        --running_;
    }

    SmtpConnection& connection_;
    const char* server_;
    const platform::HOST_ADDRESSES& found_;
    uint16_t port_;
    SessionFacts* outcome_;
    std::array<platform::SOCKET, platform::HOST_ADDRESS_MAX> sockets_{};
    std::array<int, platform::HOST_ADDRESS_MAX> indexes_{};
    int running_ = 0; // attempts under way: sockets_[0, running_), oldest first
    int next_ = 0;    // the next address to begin
    bool won_ = false;
};

} // namespace

uint32_t WaitMilliseconds(uint32_t timeoutSeconds, Wait wait) {
    if (timeoutSeconds != 0)
        return timeoutSeconds * 1000;
    return DEFAULT_WAIT_MS[static_cast<size_t>(wait)];
}

bool WSA_Startup() {
    platform::WSADATA data{};
    const int error = platform::WSAStartup(platform::MAKEWORD(2, 2), &data);
    if (error != 0) {
        TraceError(u"WSA_Startup(): Error: Could not find WinSock DLL! (Error code = 0x%08x)\n",
                   error);
        return false;
    }
    if (data.wVersion == platform::MAKEWORD(2, 2))
        return true;
    TraceError(u"WSA_Startup(): Error: Could not find WinSock DLL! \n");
    platform::WSACleanup();
    return false;
}

// A fresh connection: nothing received, nothing offered, no bound set.
void ResetConnection(SmtpConnection& connection) {
    connection.SendBound = connection.ReceiveBound = BoundInForce{};
    connection.PeerLoopback = false;
    connection.Received.start = connection.Received.end = 0;
    connection.Offers = ServerCapabilities{};
}

bool OpenConnection(SmtpConnection& connection, const char* server, uint16_t port,
                    uint32_t timeoutSeconds, SessionFacts* outcome) {
    ResetConnection(connection);
    connection.TimeoutSeconds = timeoutSeconds;
    if (!WSA_Startup())
        return false;
    // The first socket is made before the address is known, as the device's logon always did: a
    // name that does not resolve leaves it open for the caller.
    if (!OpenSocket(connection, platform::AF_INET))
        return false;
    // RFC 5321, 4.5.3.2: one bound of 5 minutes (by default) for the whole connection set-up,
    // the name's resolution and every address tried included.
    const Deadline deadline(connection, Wait::Command);

    platform::SOCKADDR_INET literal{};
    char address[ADDRESS_TEXT_SIZE] = {};
    if (LiteralAddress(server, literal, address)) {
        TraceProgress(u"SMTP_Logon(): %hs\n", address);
        if (literal.si_family != platform::AF_INET && !OpenSocket(connection, literal.si_family))
            return false;
        return ConnectTo(connection, literal, address, port, deadline, outcome);
    }

    platform::HOST_ADDRESSES found{};
    if (!ResolveServer(server, port, deadline, found, outcome))
        return false;
    // RFC 5321, 5.1: every address, in the resolver's order, until one connects; raced as RFC
    // 8305, 5 does, within the one bound.
    ConnectRace race(connection, server, found, port, outcome);
    return race.Run(deadline);
}

bool StartTlsOn(SmtpConnection& connection, const char* server, const TlsChecks& checks,
                SessionFacts* outcome) {
    // The CA file is a device path like every other file the library reads.
    char caFile[platform::HOST_PATH_SIZE] = {};
    if (checks.caFile[0] != '\0') {
        platform::WCHAR wide[C2T_PATH_SIZE];
        C2T(wide, checks.caFile, C2T_PATH_MAX);
        if (!platform::HostPath(wide, caFile)) {
            TraceError(u"SMTP_Logon(): Error: TLS_CA_FILE gives no host path!\n");
            return false;
        }
    }
    // RFC 3207, 5: what the server sent before the handshake (behind its 220) is never read as
    // if it had come inside TLS; nor is anything it offered in clear text trusted after it.
    connection.Received.start = connection.Received.end = 0;
    connection.Offers = ServerCapabilities{};
    const platform::TLS_CLIENT_OPTIONS options{server, caFile, checks.verify};
    const Deadline deadline(connection, Wait::Command);
    connection.Tls = platform::TlsConnect(connection.Socket, options, deadline.Left());
    if (connection.Tls == nullptr) {
        const char* reason = platform::TlsLastReason();
        TraceError(u"SMTP_Logon(): Error: TLS handshake failed: %hs (Error code = 0x%08x)!\n",
                   reason, platform::TlsGetLastError());
        if (outcome != nullptr) {
            char(&kept)[MAIL_TLS_FAILURE_TEXT_SIZE] = outcome->TlsFailure;
            kept[std::string_view(reason != nullptr ? reason : "").copy(kept, sizeof kept - 1)] =
                '\0';
        }
        return false;
    }
    TraceProgress(u"SMTP_Logon(): TLS %hs\n", platform::TlsVersion(connection.Tls));
    // Sending to a server whose identity was not checked is the caller's choice, but never a
    // silent one: every such mail says so.
    if (!checks.verify) {
        TraceError(u"SMTP_Logon(): Error: TLS_VERIFY is false: the server's certificate was not "
                   u"checked!\n");
        if (outcome != nullptr)
            outcome->TlsUnverified = true;
    }
    return true;
}

bool send2smtp(SmtpConnection& connection, const char* data, int32_t length, Wait wait, bool more) {
    return SendToServer(connection, data, length, wait, more, false);
}

bool send2smtpSecret(SmtpConnection& connection, const char* data, int32_t length) {
    return SendToServer(connection, data, length, Wait::Command, false, true);
}

bool readfromsmtp(SmtpConnection& connection, SmtpReply& reply, Wait wait) {
    reply.length = 0;
    reply.complete = false;
    reply.cut = false;
    Failure failure;
    const bool read = ReceiveReply(connection, reply, wait, failure);
    reply.text[reply.length] = '\0';
    SetReplyCodes(reply);
    if (!read) {
        if (failure.tlsReason != nullptr)
            TraceError(
                u"readfromsmtp(): Error: Could not receive over TLS: %hs (Error code = 0x%08x)\n",
                failure.tlsReason, failure.code);
        else
            TraceError(
                u"readfromsmtp(): Error: Could not receive from socket! (Error code = 0x%08x)\n",
                failure.code);
        return false;
    }
    if (ZoneOn(ZONE_DEFAULT)) {
        char shown[PROGRESS_COPY_SIZE];
        ShowPrintable(std::string_view(reply.text, reply.length), shown);
        TraceProgress(u"readfromsmtp(): %hs\n", shown);
    }
    return true;
}

void CloseConnection(SmtpConnection& connection) {
    platform::TlsClose(connection.Tls);
    connection.Tls = nullptr;
    if (connection.Socket == platform::INVALID_SOCKET)
        return;
    platform::closesocket(connection.Socket);
    connection.Socket = platform::INVALID_SOCKET;
}
