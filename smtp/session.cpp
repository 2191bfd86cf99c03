// The SMTP connection: session state, send and receive primitives, reply classes.
#include "smtp/session.h"
#include "smtp/mail_call.h"

#include "diag/trace.h"
#include "settings/mail_settings.h"

#include "platform/file.h"
#include "platform/time.h"

#include <algorithm>
#include <array>
#include <cstring>
#include <string_view>

SmtpSessionRecord SmtpSession;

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

// The rest of a reply beyond REPLY_TEXT_MAX bytes is received here and dropped.
constexpr int DROP_BUFFER_SIZE = 512;

// A wait that runs until a deadline on the monotonic clock, so that a call made of several host
// calls (a send in pieces, a reply in pieces) is bounded as a whole, not per piece.
class Deadline {
  public:
    explicit Deadline(Wait wait) : end_(platform::GetTickCount64() + WaitMilliseconds(wait)) {}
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

// Bounds the next host call on the session's socket by what is left of `deadline`. False with
// the error code in `error` when no time is left or the bound cannot be set: the call must not
// run unbounded.
bool BoundNextCall(SmtpSessionRecord& session, int option, const Deadline& deadline, int& error) {
    const platform::DWORD left = deadline.Left();
    if (left == 0) {
        error = platform::WSAETIMEDOUT;
        return false;
    }
    const bool send = option == platform::SO_SNDTIMEO;
    SendBoundInForce& inForce = session.Mail.SendBound;
    if (send && inForce.socket == session.Socket && inForce.milliseconds == left)
        return true;
    if (platform::setsockopt(session.Socket, platform::SOL_SOCKET, option,
                             reinterpret_cast<const char*>(&left), sizeof left) != 0) {
        error = platform::WSAGetLastError();
        if (send)
            inForce = SendBoundInForce{};
        return false;
    }
    if (send)
        inForce = {session.Socket, left};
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

// One host send or receive on the session's connection, bounded by what is left of `deadline`:
// through the TLS connection when there is one (the TLS layer bounds all the host calls of one
// call itself), on the socket otherwise.
int SendPiece(SmtpSessionRecord& session, const char* data, int32_t length, int flags,
              const Deadline& deadline, Failure& failure) {
    if (session.Tls != nullptr) {
        const platform::DWORD left = deadline.Left();
        const int n = left == 0 ? platform::SOCKET_ERROR
                                : platform::TlsSend(session.Tls, data, length, flags, left);
        return n == platform::SOCKET_ERROR ? TlsFailure(left, failure) : n;
    }
    if (!BoundNextCall(session, platform::SO_SNDTIMEO, deadline, failure.code))
        return platform::SOCKET_ERROR;
    const int n = platform::send(session.Socket, data, length, flags);
    if (n == platform::SOCKET_ERROR)
        failure.code = platform::WSAGetLastError();
    return n;
}

int ReceivePiece(SmtpSessionRecord& session, char* into, int room, const Deadline& deadline,
                 Failure& failure) {
    if (session.Tls != nullptr) {
        const platform::DWORD left = deadline.Left();
        const int n =
            left == 0 ? platform::SOCKET_ERROR : platform::TlsRecv(session.Tls, into, room, left);
        return n == platform::SOCKET_ERROR ? TlsFailure(left, failure) : n;
    }
    if (!BoundNextCall(session, platform::SO_RCVTIMEO, deadline, failure.code))
        return platform::SOCKET_ERROR;
    const int n = platform::recv(session.Socket, into, room, 0);
    if (n == platform::SOCKET_ERROR)
        failure.code = platform::WSAGetLastError();
    return n;
}

// Sends all `length` bytes: the host may take fewer than offered, and a mail whose middle went
// missing would be corrupt, so the rest is offered again until all are sent or a send fails.
bool SendAll(SmtpSessionRecord& session, const char* data, int32_t length, Wait wait, bool more,
             Failure& failure) {
    const Deadline deadline(wait);
    int32_t sent = 0;
    do {
        const int32_t rest = length - sent;
        const int flags = more ? platform::MSG_MORE_DATA : 0;
        const int n = SendPiece(session, data + sent, rest, flags, deadline, failure);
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

bool SendToServer(const char* data, int32_t length, Wait wait, bool more, bool secret) {
    Failure failure;
    if (!SendAll(SmtpSession, data, length, wait, more, failure)) {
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
    const size_t count =
        std::min<size_t>(static_cast<size_t>(std::max<int32_t>(length, 0)), PROGRESS_COPY_SIZE - 1);
    std::memcpy(shown, data, count);
    shown[count] = '\0';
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
    // Takes the next bytes; true once the reply is complete.
    bool Take(std::string_view bytes) {
        for (const char c : bytes) {
            if (c == '\n') {
                if (!IsContinuation())
                    return true;
                column_ = 0;
                continue;
            }
            if (column_ < static_cast<int>(head_.size()))
                head_[column_] = c;
            if (column_ <= static_cast<int>(head_.size()))
                ++column_;
        }
        return false;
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

bool ReceiveReply(SmtpSessionRecord& session, char* buffer, Wait wait, Failure& failure) {
    const Deadline deadline(wait);
    ReplyLines lines;
    int kept = 0;
    char drop[DROP_BUFFER_SIZE];
    for (;;) {
        // Kept text ends REPLY_TEXT_MAX bytes in, so that its zero byte always fits.
        const bool keep = kept < REPLY_TEXT_MAX;
        char* into = keep ? buffer + kept : drop;
        const int room = keep ? REPLY_TEXT_MAX - kept : DROP_BUFFER_SIZE;
        const int n = ReceivePiece(session, into, room, deadline, failure);
        if (n == platform::SOCKET_ERROR)
            return false;
        if (n == 0)
            return true; // closed by the server: what came is the reply, maybe empty
        if (keep)
            kept += n;
        if (lines.Take(std::string_view(into, static_cast<size_t>(n))))
            return true;
    }
}

// Makes the session's socket for an address of `family`, closing the one before (a socket whose
// connect failed is not used again).
bool OpenSocket(SmtpSessionRecord& session, int family) {
    if (session.Socket != platform::INVALID_SOCKET)
        platform::closesocket(session.Socket);
    session.Socket = platform::INVALID_SOCKET;
    session.Mail.SendBound = SendBoundInForce{};
    const platform::SOCKET s =
        platform::socket(family, platform::SOCK_STREAM, platform::IPPROTO_TCP);
    if (s == platform::INVALID_SOCKET) {
        TraceError(u"SMTP_Logon(): Error: Could not create socket! (Error code = 0x%08x)\n",
                   platform::WSAGetLastError());
        return false;
    }
    session.Socket = s;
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

// Looks the server's name up within what is left of `deadline`.
bool ResolveServer(const char* server, uint16_t port, const Deadline& deadline,
                   platform::HOST_ADDRESSES& found) {
    const platform::DWORD left = deadline.Left();
    const int error = left == 0 || server == nullptr
                          ? platform::WSAETIMEDOUT
                          : platform::GetHostAddresses(server, left, &found);
    if (error == 0 && found.count > 0)
        return true;
    // A resolver that did not answer in time says so with its code, and the outcome counts it
    // as a connect that timed out; a name that is not found gives the device's line unchanged.
    SmtpMailState& failed = SmtpSession.Mail;
    if (error != platform::WSAETIMEDOUT) {
        TraceError(u"SMTP_Logon(): Error: Could not determine ip from host!\n");
        failed.HostNotFound = true;
        return false;
    }
    TraceError(u"SMTP_Logon(): Error: Could not determine ip from host! (Error code = 0x%08x)\n",
               error);
    failed.ConnectError = error;
    const std::string_view name(server != nullptr ? server : "");
    failed.ConnectAddress[name.copy(failed.ConnectAddress, CONNECT_ADDRESS_SIZE - 1)] = '\0';
    failed.ConnectPort = port;
    return false;
}

// Connects the session's socket to `a` at `port`, bounded by what is left of `deadline` (the
// socket's send bound also bounds the connect).
bool ConnectTo(SmtpSessionRecord& session, platform::SOCKADDR_INET a, std::string_view text,
               uint16_t port, const Deadline& deadline) {
    if (a.si_family == platform::AF_INET)
        a.Ipv4.sin_port = platform::htons(port);
    else
        a.Ipv6.sin6_port = platform::htons(port);
    int error = 0;
    if (!BoundNextCall(session, platform::SO_SNDTIMEO, deadline, error) ||
        platform::connect(session.Socket, &a, sizeof a) != 0) {
        if (error == 0)
            error = platform::WSAGetLastError();
        SmtpMailState& failed = session.Mail;
        failed.ConnectError = error;
        failed.ConnectAddress[text.copy(failed.ConnectAddress, CONNECT_ADDRESS_SIZE - 1)] = '\0';
        failed.ConnectPort = port;
        TraceError(u"SMTP_Logon(): Error: Could not connect socket! (Error code = 0x%08x)\n",
                   error);
        return false;
    }
    return true;
}

} // namespace

uint32_t WaitMilliseconds(Wait wait) {
    if (MailSettings.TIMEOUT != 0)
        return MailSettings.TIMEOUT * 1000;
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

void SMTP_BeginMail(SmtpSessionRecord& session) {
    SmtpMailState& mail = session.Mail;
    mail.SendBound = SendBoundInForce{};
    mail.MailData = MailDataState{};
    mail.DateText[0] = '\0';
    mail.ReplyDecided = false;
    mail.AttachmentCut = false;
    mail.AttachmentFile = platform::INVALID_HANDLE_VALUE;
    mail.ConnectError = 0;
    mail.ConnectAddress[0] = '\0';
    mail.ConnectPort = 0;
    mail.HostNotFound = false;
    mail.TlsFailure[0] = '\0';
}

bool SMTP_Connect(const char* server) {
    SMTP_BeginMail(SmtpSession);
    if (!WSA_Startup())
        return false;
    // The first socket is made before the address is known, as the device's logon always did: a
    // name that does not resolve leaves it open for the caller.
    if (!OpenSocket(SmtpSession, platform::AF_INET))
        return false;
    // RFC 5321, 4.5.3.2: one bound of 5 minutes (by default) for the whole connection set-up,
    // the name's resolution and every address tried included.
    const Deadline deadline(Wait::Command);
    const uint16_t port = MailSettings.PORT != 0 ? MailSettings.PORT : SMTP_PORT;

    platform::SOCKADDR_INET literal{};
    char address[ADDRESS_TEXT_SIZE] = {};
    if (LiteralAddress(server, literal, address)) {
        TraceProgress(u"SMTP_Logon(): %hs\n", address);
        if (literal.si_family != platform::AF_INET && !OpenSocket(SmtpSession, literal.si_family))
            return false;
        return ConnectTo(SmtpSession, literal, address, port, deadline);
    }

    platform::HOST_ADDRESSES found{};
    if (!ResolveServer(server, port, deadline, found))
        return false;
    // RFC 5321, 5.1: each address in turn, in the resolver's order, until one connects.
    for (int i = 0; i < found.count; ++i) {
        AddressText(found.address[i], address);
        TraceProgress(u"SMTP_Logon(): %hs -> %hs\n", server, address);
        // Each address gets a socket of its own family: the first one made above is IPv4.
        const bool fresh = i == 0 && found.address[i].si_family == platform::AF_INET;
        if (!fresh && !OpenSocket(SmtpSession, found.address[i].si_family))
            return false;
        if (ConnectTo(SmtpSession, found.address[i], address, port, deadline))
            return true;
        if (deadline.Left() == 0)
            return false; // no time is left for the next address
    }
    return false;
}

bool SMTP_StartTls(const char* server) {
    // The CA file is a device path like every other file the library reads.
    char caFile[platform::HOST_PATH_SIZE] = {};
    if (MailSettings.TLS_CA_FILE[0] != '\0') {
        platform::WCHAR wide[C2T_PATH_SIZE];
        C2T(wide, MailSettings.TLS_CA_FILE, C2T_PATH_MAX);
        if (!platform::HostPath(wide, caFile)) {
            TraceError(u"SMTP_Logon(): Error: TLS_CA_FILE gives no host path!\n");
            return false;
        }
    }
    const platform::TLS_CLIENT_OPTIONS options{server, caFile, MailSettings.TLS_VERIFY};
    const Deadline deadline(Wait::Command);
    SmtpSession.Tls = platform::TlsConnect(SmtpSession.Socket, options, deadline.Left());
    if (SmtpSession.Tls == nullptr) {
        const char* reason = platform::TlsLastReason();
        TraceError(u"SMTP_Logon(): Error: TLS handshake failed: %hs (Error code = 0x%08x)!\n",
                   reason, platform::TlsGetLastError());
        std::string_view(reason != nullptr ? reason : "")
            .substr(0, TLS_FAILURE_TEXT_SIZE - 1)
            .copy(SmtpSession.Mail.TlsFailure, TLS_FAILURE_TEXT_SIZE - 1);
        SmtpSession.Mail.TlsFailure[TLS_FAILURE_TEXT_SIZE - 1] = '\0';
        return false;
    }
    TraceProgress(u"SMTP_Logon(): TLS %hs\n", platform::TlsVersion(SmtpSession.Tls));
    // Sending to a server whose identity was not checked is the caller's choice, but never a
    // silent one: every such mail says so.
    if (!MailSettings.TLS_VERIFY)
        TraceError(u"SMTP_Logon(): Error: TLS_VERIFY is false: the server's certificate was not "
                   u"checked!\n");
    return true;
}

bool send2smtp(const char* data, int32_t length, Wait wait, bool more) {
    return SendToServer(data, length, wait, more, false);
}

bool send2smtpSecret(const char* data, int32_t length) {
    return SendToServer(data, length, Wait::Command, false, true);
}

bool readfromsmtp(char* buffer, Wait wait) {
    std::memset(buffer, 0, SMTP_BUFFER_SIZE);
    Failure failure;
    if (!ReceiveReply(SmtpSession, buffer, wait, failure)) {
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
    TraceProgress(u"readfromsmtp(): %hs\n", buffer);
    return true;
}

int responseclass(const char* reply) {
    // RFC 5321, 4.2.1: the first digit of the code is the class; 1 is not used by SMTP. The rest
    // of the reply is not looked at.
    const char first = reply[0];
    return first >= '2' && first <= '5' ? first - '0' : -1;
}

int ReplyCodeOf(const char* reply) {
    const auto digit = [](char c) { return c >= '0' && c <= '9'; };
    if (responseclass(reply) < 0 || !digit(reply[1]) || !digit(reply[2]))
        return 0;
    const char after = reply[3];
    if (after != ' ' && after != '-' && after != '\r' && after != '\n' && after != '\0')
        return 0;
    return (reply[0] - '0') * 100 + (reply[1] - '0') * 10 + (reply[2] - '0');
}

void SMTP_CloseConnection() {
    platform::TlsClose(SmtpSession.Tls);
    SmtpSession.Tls = nullptr;
    if (SmtpSession.Socket == platform::INVALID_SOCKET)
        return;
    platform::closesocket(SmtpSession.Socket);
    SmtpSession.Socket = platform::INVALID_SOCKET;
}

std::recursive_mutex& MailCallLock() {
    // Made at the first call, not at load: no mail call runs before the library is loaded.
    static std::recursive_mutex lock;
    return lock;
}
