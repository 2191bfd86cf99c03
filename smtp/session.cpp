// The SMTP connection: session state, send and receive primitives, reply classes.
#include "smtp/session.h"

#include "diag/trace.h"
#include "settings/mail_settings.h"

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

// The address text of the logon: a dotted IPv4 address, at most 15 characters; 20 bytes as the
// device's logon always had.
constexpr int ADDRESS_TEXT_SIZE = 20;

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

// Sends all `length` bytes: the host may take fewer than offered, and a mail whose middle went
// missing would be corrupt, so the rest is offered again until all are sent or a send fails.
bool SendAll(SmtpSessionRecord& session, const char* data, int32_t length, Wait wait, bool more,
             int& error) {
    const Deadline deadline(wait);
    int32_t sent = 0;
    do {
        if (!BoundNextCall(session, platform::SO_SNDTIMEO, deadline, error))
            return false;
        const int32_t rest = length - sent;
        const int flags = more ? platform::MSG_MORE_DATA : 0;
        const int n = platform::send(session.Socket, data + sent, rest, flags);
        if (n == platform::SOCKET_ERROR) {
            error = platform::WSAGetLastError();
            return false;
        }
        if (n <= 0 && rest > 0) {
            // A blocking send that takes nothing of a non-empty piece would loop for ever.
            error = platform::WSAENOBUFS;
            return false;
        }
        sent += n;
    } while (sent < length);
    return true;
}

bool SendToServer(const char* data, int32_t length, Wait wait, bool more, bool secret) {
    int error = 0;
    if (!SendAll(SmtpSession, data, length, wait, more, error)) {
        TraceError(u"send2smtp(): Error: Could not send to socket! (Error code = 0x%08x)\n", error);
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

bool ReceiveReply(SmtpSessionRecord& session, char* buffer, Wait wait, int& error) {
    const Deadline deadline(wait);
    ReplyLines lines;
    int kept = 0;
    char drop[DROP_BUFFER_SIZE];
    for (;;) {
        if (!BoundNextCall(session, platform::SO_RCVTIMEO, deadline, error))
            return false;
        // Kept text ends REPLY_TEXT_MAX bytes in, so that its zero byte always fits.
        const bool keep = kept < REPLY_TEXT_MAX;
        char* into = keep ? buffer + kept : drop;
        const int room = keep ? REPLY_TEXT_MAX - kept : DROP_BUFFER_SIZE;
        const int n = platform::recv(session.Socket, into, room, 0);
        if (n == platform::SOCKET_ERROR) {
            error = platform::WSAGetLastError();
            return false;
        }
        if (n == 0)
            return true; // closed by the server: what came is the reply, maybe empty
        if (keep)
            kept += n;
        if (lines.Take(std::string_view(into, static_cast<size_t>(n))))
            return true;
    }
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
    mail.ReadAhead.file = platform::INVALID_HANDLE_VALUE;
    mail.ReadAhead.start = mail.ReadAhead.end = 0;
    mail.ReadAhead.ended = false;
    mail.DateText[0] = '\0';
    mail.ReplyDecided = false;
    mail.ConnectError = 0;
    mail.ConnectAddress[0] = '\0';
    mail.ConnectPort = 0;
    mail.HostNotFound = false;
}

bool SMTP_Connect(const char* server) {
    SMTP_BeginMail(SmtpSession);
    char address[ADDRESS_TEXT_SIZE] = {};
    if (!WSA_Startup())
        return false;

    const platform::SOCKET s =
        platform::socket(platform::AF_INET, platform::SOCK_STREAM, platform::IPPROTO_TCP);
    if (s == platform::INVALID_SOCKET) {
        TraceError(u"SMTP_Logon(): Error: Could not create socket! (Error code = 0x%08x)\n",
                   platform::WSAGetLastError());
        return false;
    }
    SmtpSession.Socket = s;

    const uint32_t dotted = platform::inet_addr(server);
    if (dotted != platform::INADDR_NONE) {
        // inet_addr also takes texts longer than the address text (leading zeros, text after a
        // blank); those are held in the dotted form of the address they give, never cut.
        const std::string_view text(server);
        const std::string_view held =
            text.size() < ADDRESS_TEXT_SIZE ? text : platform::inet_ntoa({dotted});
        held.copy(address, ADDRESS_TEXT_SIZE - 1);
        TraceProgress(u"SMTP_Logon(): %hs\n", address);
    } else {
        const platform::hostent* host = platform::gethostbyname(server);
        if (host == nullptr || host->h_addr_list == nullptr || host->h_addr_list[0] == nullptr) {
            TraceError(u"SMTP_Logon(): Error: Could not determine ip from host!\n");
            SmtpSession.Mail.HostNotFound = true;
            return false;
        }
        platform::in_addr first{};
        std::memcpy(&first.s_addr, host->h_addr_list[0], sizeof first.s_addr);
        std::string_view(platform::inet_ntoa(first)).copy(address, ADDRESS_TEXT_SIZE - 1);
        TraceProgress(u"SMTP_Logon(): %hs -> %hs\n", server, address);
    }

    platform::sockaddr_in peer{};
    peer.sin_family = platform::AF_INET;
    peer.sin_port = platform::htons(SMTP_PORT);
    peer.sin_addr.s_addr = platform::inet_addr(address);
    // The socket's send bound also bounds the connect (RFC 5321, 4.5.3.2: 5 minutes by default).
    int error = 0;
    const Deadline deadline(Wait::Command);
    if (!BoundNextCall(SmtpSession, platform::SO_SNDTIMEO, deadline, error) ||
        platform::connect(s, &peer, sizeof peer) != 0) {
        if (error == 0)
            error = platform::WSAGetLastError();
        SmtpMailState& failed = SmtpSession.Mail;
        failed.ConnectError = error;
        std::string_view(address).copy(failed.ConnectAddress, CONNECT_ADDRESS_SIZE - 1);
        failed.ConnectPort = SMTP_PORT;
        TraceError(u"SMTP_Logon(): Error: Could not connect socket! (Error code = 0x%08x)\n",
                   error);
        return false;
    }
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
    int error = 0;
    if (!ReceiveReply(SmtpSession, buffer, wait, error)) {
        TraceError(u"readfromsmtp(): Error: Could not receive from socket! (Error code = 0x%08x)\n",
                   error);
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
    if (SmtpSession.Socket == platform::INVALID_SOCKET)
        return;
    platform::closesocket(SmtpSession.Socket);
    SmtpSession.Socket = platform::INVALID_SOCKET;
}
