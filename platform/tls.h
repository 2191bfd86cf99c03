// TLS client connections over a connected socket of winsock.h, on the host's OpenSSL 3, which a
// module of its own holds and the first TlsConnect loads (tls_module.h).
//
// One TLS_CONNECTION per mail connection: TlsConnect makes it (the handshake), TlsSend and
// TlsRecv carry the dialogue, TlsClose ends it; the socket stays the caller's to close. The
// process keeps one context for its source of trusted certificates (the CA file as it is now, or
// the system's store, and whether the server is checked), and the last session a server gave, which
// the next connection to that same server offers to resume. Every call
// is bounded as a whole by the milliseconds it is given, however many host sends and receives the
// protocol needs inside it (a handshake that stalls is a time-out like a receive that stalls).
//
// A failed call returns its failure value; TlsGetLastError gives the platform's code and
// TlsLastReason a text of the thread's last failure: the socket library's codes for the
// connection itself (WSAETIMEDOUT, WSAECONNRESET, ...), and the secure channel's codes below for
// the protocol and the certificate check, with OpenSSL's own reason ("certificate verify failed:
// unable to get local issuer certificate", "wrong version number"); SEC_E_INTERNAL_ERROR with
// "cannot load the TLS module: ..." when the module cannot be loaded.
//
// Unlike the socket layer, these calls allocate (OpenSSL keeps its state on the heap).
#pragma once

#include "platform/winsock.h"

namespace platform {

struct TlsConnection;
using TLS_CONNECTION = TlsConnection*;

// The secure channel's error codes, as the platform numbers them.
inline constexpr DWORD SEC_E_INTERNAL_ERROR = 0x80090304;  // setting up the client failed
inline constexpr DWORD SEC_E_WRONG_PRINCIPAL = 0x80090322; // the certificate names another host
inline constexpr DWORD SEC_E_UNTRUSTED_ROOT = 0x80090325;  // the chain does not verify
inline constexpr DWORD SEC_E_ILLEGAL_MESSAGE = 0x80090326; // the peer broke the protocol
inline constexpr DWORD SEC_E_NO_CREDENTIALS = 0x8009030E;  // the trusted certificates are unusable

struct TLS_CLIENT_OPTIONS {
    // The server as the client was told it: a host name, an IPv4 address or an IPv6 address
    // (brackets allowed). A name goes out as SNI (RFC 6066, 3: never an address) and the
    // certificate must match it or the address (RFC 6125, 6.4; RFC 5280, 4.2.1.6).
    const char* server;
    // A PEM file of trusted certificates (a host path); null or empty: the system's trust store.
    const char* caFile;
    // False: neither the chain nor the name is checked.
    bool verify;
};

// Runs the client handshake on `s` (TLS 1.2 at least). The connection, or null.
TLS_CONNECTION TlsConnect(SOCKET s, const TLS_CLIENT_OPTIONS& options, DWORD boundMs);

// Sends all `length` bytes as application data: `length`, or SOCKET_ERROR. `flags` is 0 or
// MSG_MORE_DATA: more follows at once, so the records may be held back to join them with the
// next (the last piece of a message goes without it). The records are gathered and reach the
// socket in host sends of more than 64 KiB; a send without MSG_MORE_DATA, and every TlsRecv,
// first sends all that is held.
int TlsSend(TLS_CONNECTION tls, const char* data, int length, int flags, DWORD boundMs);

// Receives up to `length` bytes of application data: the count, 0 when the server has closed the
// connection (with or without a close_notify alert: an SMTP reply carries its own end), or
// SOCKET_ERROR.
int TlsRecv(TLS_CONNECTION tls, char* buffer, int length, DWORD boundMs);

// Sends a close_notify when the connection is still whole and the socket takes it at once (never
// waits), and frees the connection. Null does nothing.
void TlsClose(TLS_CONNECTION tls);

// The protocol version in force, "TLSv1.3" or "TLSv1.2".
const char* TlsVersion(TLS_CONNECTION tls);

// For tests: how many contexts the process has made (one per source of trusted certificates, made
// anew when TLS_CA_FILE, its file or TLS_VERIFY changes) and how many handshakes resumed the
// session of the connection before to the same server.
struct TlsCounts {
    int contexts = 0;
    int resumed = 0;
};
TlsCounts TlsCountsSoFar();

// For tests: the file of the TLS module to load at the next TlsConnect (null: the library's own,
// TLS_MODULE_FILE of tls_module.h); the module loaded so far is no longer used.
void SetTlsModuleFile(const char* file);

// The code and the text of the calling thread's last failure of the calls above.
DWORD TlsGetLastError();
const char* TlsLastReason();

} // namespace platform
