// The SMTP connection, from connect to close: the socket, its TLS connection, the bytes received
// after the last reply, what the server offers, and the send and receive primitives that every
// command, reply and piece of mail data goes through.
#pragma once

#include "diag/mail_outcome.h"
#include "smtp/reply.h"

#include "platform/tls.h"
#include "platform/types.h"
#include "platform/winsock.h"

#include <cstddef>
#include <cstdint>

inline constexpr uint16_t SMTP_PORT = 2525;

// The protocol spoken on the connection: SMTP (RFC 5321), or LMTP (RFC 2033), which greets with
// LHLO and answers the end of the data once per accepted recipient. What differs is one row of
// ProtocolOf (smtp/protocol.h).
enum class MailProtocol : uint8_t { Smtp, Lmtp };

// A bound last set on the connection's socket (a send's, or a receive's). Every send of mail data,
// and every reply read, comes with a fresh deadline that nearly always gives the same bound as
// the one before, and setting it again costs a host call each time, so a call whose bound is
// already in force sets none. Kept for the one socket it was set on.
struct BoundInForce {
    platform::SOCKET socket = platform::INVALID_SOCKET;
    platform::DWORD milliseconds = 0;
};

// Replies are received in pieces of this size: a whole reply of a few lines, or several pipelined
// ones, in one host call. The reader takes what a reply holds and keeps the rest for the next.
inline constexpr size_t RECEIVE_BUFFER_SIZE = 4096;

// Bytes received and not yet read as a reply: bytes[start, end).
struct ReceivedBytes {
    char bytes[RECEIVE_BUFFER_SIZE];
    size_t start = 0;
    size_t end = 0;
};

struct SmtpConnection {
    platform::SOCKET Socket = platform::INVALID_SOCKET;
    // The TLS connection over Socket once a handshake has succeeded; every send and receive then
    // goes through it. None for a clear connection.
    platform::TLS_CONNECTION Tls = nullptr;
    BoundInForce SendBound;
    BoundInForce ReceiveBound;
    // Emptied when a connection is opened and when TLS starts: nothing that came in clear text
    // may be read as if it came inside TLS (RFC 3207, 5).
    ReceivedBytes Received;
    // From the last accepted EHLO reply; reset with the connection and when TLS starts, since the
    // server may offer other things inside TLS (RFC 3207, 4.2).
    ServerCapabilities Offers;
    // The settings' TIMEOUT for every wait on this connection (0: the defaults of RFC 5321).
    uint32_t TimeoutSeconds = 0;
    MailProtocol Protocol = MailProtocol::Smtp; // set with each connect, from the logon
    // The address connected to is a loopback address (127.0.0.0/8, ::1, or 127/8 mapped into
    // IPv6): nothing sent on the connection leaves the host.
    bool PeerLoopback = false;
    // Every command line is formatted here, zero byte included.
    char CommandBuffer[SMTP_BUFFER_SIZE];
};

// Which bound a network wait gets when the settings give no TIMEOUT (RFC 5321, 4.5.3.2).
enum class Wait {
    Command,    // connect, the greeting and every command's reply: 5 minutes
    DataReply,  // the reply to DATA: 2 minutes
    DataBlock,  // each send of mail data: 3 minutes
    FinalReply, // the reply after the terminating line: 10 minutes
};
// The bound in milliseconds: `timeoutSeconds` (the settings' TIMEOUT) when set, otherwise the
// default above.
uint32_t WaitMilliseconds(uint32_t timeoutSeconds, Wait wait);

bool WSA_Startup();

// Socket library, socket, address, connect to `server` at `port`, every later wait on the
// connection bounded by `timeoutSeconds` (WaitMilliseconds). `server` is a dotted IPv4
// address, an IPv6 address (bare or in brackets) or a host name, whose addresses are tried until
// one connects (RFC 5321, 5.1), raced as RFC 8305, 5 does: each next one begins when the one
// before has failed or a share of the bound after it began, while that one goes on. The name's
// resolution and every connect share one Wait::Command bound. Writes its own failure lines, and
// the facts of a failed connect into `outcome` (when not null); on failure a created socket stays
// open.
bool OpenConnection(SmtpConnection& connection, const char* server, uint16_t port,
                    uint32_t timeoutSeconds, SessionFacts* outcome);

// How the server's certificate is checked: against the PEM file `caFile` (a device path; empty:
// the system's store), or not at all when `verify` is false.
struct TlsChecks {
    const char* caFile = "";
    bool verify = true;
};

// The TLS handshake on the open connection (RFC 3207 after STARTTLS, RFC 8314 right after the
// connect), with the settings' TLS_CA_FILE and TLS_VERIFY as `checks`, bounded by Wait::Command. On
// success every later send and receive is encrypted, and the bytes received before it are dropped.
// On failure one line with the reason, also kept in `outcome` (when not null); the connection stays
// open for the caller to close.
bool StartTlsOn(SmtpConnection& connection, const char* server, const TlsChecks& checks,
                SessionFacts* outcome);

// Every send and receive below is bounded as a whole by WaitMilliseconds(wait); a call that runs
// out of time fails like any failed call, with the platform's WSAETIMEDOUT in its line.

// Sends `length` bytes of `data`, all of them, offering the rest again after a partial send.
// `more`: further mail data follows at once (sent with MSG_MORE_DATA).
bool send2smtp(SmtpConnection& connection, const char* data, int32_t length,
               Wait wait = Wait::Command, bool more = false);
// The same for the password line: the progress line shows none of the data.
bool send2smtpSecret(SmtpConnection& connection, const char* data, int32_t length);

// Reads one whole reply into `reply`: up to and including a line that is not a continuation line
// ("ddd-"), taking first what the read before left unread; what follows that line stays for the
// next read. True also for the empty reply of a connection that the server closed before sending
// anything; a close after some bytes ends the reply with what came (`complete` false). A complete
// line of any other shape ends the reply too.
bool readfromsmtp(SmtpConnection& connection, SmtpReply& reply, Wait wait = Wait::Command);

// Ends the TLS connection when there is one, then closes the socket when one is open.
void CloseConnection(SmtpConnection& connection);
