// Stand-in of the platform's socket library (TCP over IPv4 and IPv6), on the host's POSIX sockets.
//
// Error codes follow the platform's numbering and are read with WSAGetLastError, which keeps the
// code of the last failed call of the calling thread (a successful call leaves it as it was). No
// call raises a signal: a send to a peer that has gone fails with WSAECONNRESET.
//
// A SOCKET is never 0 and never INVALID_SOCKET when valid, and is not inherited by programs that
// the process starts.
#pragma once

#include "platform/types.h"

#include <cstddef>
#include <span>
#include <string_view>

namespace platform {

using SOCKET = intptr_t;
inline constexpr SOCKET INVALID_SOCKET = -1;
inline constexpr int SOCKET_ERROR = -1;

inline constexpr int AF_INET = 2;
inline constexpr int AF_INET6 = 23; // the platform's number, not the host's
inline constexpr int SOCK_STREAM = 1;
inline constexpr int IPPROTO_TCP = 6;
inline constexpr uint32_t INADDR_NONE = 0xFFFFFFFF;

// send() flag: more data of the same message follows at once, so the host may hold this piece
// back to join it with the next (the last piece of a message is sent without it).
inline constexpr int MSG_MORE_DATA = 0x8000;

// setsockopt: level and options. The value is a DWORD of milliseconds, 0 for no bound.
// SO_SNDTIMEO bounds every send and also connect(); SO_RCVTIMEO bounds every recv. A call that
// runs out of time fails with WSAETIMEDOUT.
inline constexpr int SOL_SOCKET = 0xFFFF;
inline constexpr int SO_SNDTIMEO = 0x1005;
inline constexpr int SO_RCVTIMEO = 0x1006;
// IPPROTO_TCP with TCP_NO_DELAY and a DWORD, not 0 for on: every send goes out at once instead of
// waiting (Nagle, RFC 896) until what was sent before is acknowledged; a piece sent with
// MSG_MORE_DATA is still held back to be joined with the next.
inline constexpr int TCP_NO_DELAY =
    0x0001; // the platform's TCP_NODELAY (the host's name is a macro)

inline constexpr int WSAEINTR = 10004;
inline constexpr int WSAEBADF = 10009;
inline constexpr int WSAEACCES = 10013;
inline constexpr int WSAEFAULT = 10014;
inline constexpr int WSAEINVAL = 10022;
inline constexpr int WSAEMFILE = 10024;
inline constexpr int WSAEWOULDBLOCK = 10035;
inline constexpr int WSAEINPROGRESS = 10036;
inline constexpr int WSAEALREADY = 10037;
inline constexpr int WSAENOTSOCK = 10038;
inline constexpr int WSAEMSGSIZE = 10040;
inline constexpr int WSAENOPROTOOPT = 10042;
inline constexpr int WSAEPROTONOSUPPORT = 10043;
inline constexpr int WSAEOPNOTSUPP = 10045;
inline constexpr int WSAEAFNOSUPPORT = 10047;
inline constexpr int WSAEADDRINUSE = 10048;
inline constexpr int WSAEADDRNOTAVAIL = 10049;
inline constexpr int WSAENETDOWN = 10050;
inline constexpr int WSAENETUNREACH = 10051;
inline constexpr int WSAENETRESET = 10052;
inline constexpr int WSAECONNABORTED = 10053;
inline constexpr int WSAECONNRESET = 10054;
inline constexpr int WSAENOBUFS = 10055;
inline constexpr int WSAEISCONN = 10056;
inline constexpr int WSAENOTCONN = 10057;
inline constexpr int WSAESHUTDOWN = 10058;
inline constexpr int WSAETIMEDOUT = 10060;
inline constexpr int WSAECONNREFUSED = 10061;
inline constexpr int WSAEHOSTDOWN = 10064;
inline constexpr int WSAEHOSTUNREACH = 10065;
inline constexpr int WSASYSNOTREADY = 10091;
inline constexpr int WSAVERNOTSUPPORTED = 10092;
inline constexpr int WSANOTINITIALISED = 10093;
inline constexpr int WSASYSCALLFAILURE = 10107; // a host error without a closer equivalent
inline constexpr int WSAHOST_NOT_FOUND = 11001;
inline constexpr int WSATRY_AGAIN = 11002;
inline constexpr int WSANO_RECOVERY = 11003;
inline constexpr int WSANO_DATA = 11004;

constexpr WORD MAKEWORD(int low, int high) {
    return static_cast<WORD>((low & 0xFF) | ((high & 0xFF) << 8));
}

struct WSADATA {
    WORD wVersion; // the granted version: major in the low byte, minor in the high byte
    WORD wHighVersion;
    char szDescription[257];
    char szSystemStatus[129];
};

struct in_addr {
    uint32_t s_addr; // network byte order
};

struct sockaddr_in {
    int16_t sin_family;
    uint16_t sin_port; // network byte order
    in_addr sin_addr;
    char sin_zero[8];
};

struct in6_addr {
    uint8_t Byte[16]; // network byte order (the host names this s6_addr, a macro)
};

struct sockaddr_in6 {
    int16_t sin6_family;
    uint16_t sin6_port; // network byte order
    uint32_t sin6_flowinfo;
    in6_addr sin6_addr;
    uint32_t sin6_scope_id;
};

// A socket address of either family; si_family tells which member holds it.
union SOCKADDR_INET {
    sockaddr_in Ipv4;
    sockaddr_in6 Ipv6;
    int16_t si_family;
};

struct hostent {
    char* h_name;
    char** h_aliases;
    int16_t h_addrtype;
    int16_t h_length;
    char** h_addr_list; // null-terminated list of 4-byte addresses in network byte order
};

// 0 and the granted version in data->wVersion, or an error code (WSAEFAULT for a null `data`,
// WSAVERNOTSUPPORTED for a requested version below 1.0). Grants the lower of `requested` and
// 2.2, or of the version that a test has set with SetWsaStartupBehaviour. Each successful start
// must be matched by one WSACleanup; socket() fails with WSANOTINITIALISED while none is open.
int WSAStartup(WORD requested, WSADATA* data);
// 0, or SOCKET_ERROR with WSANOTINITIALISED when no start is open.
int WSACleanup();

// For tests: the version that WSAStartup grants, or, when `error` is not 0, the error code that it
// returns instead. The count of WSAStartup and WSACleanup calls so far, for tests.
void SetWsaStartupBehaviour(WORD granted, int error);
int WsaStartupCount();
int WsaCleanupCount();

// For tests: a record of the host sends made by send() below, so that a test can pin the flags
// and socket options of each send, which otherwise only show in timing (a piece held back for
// 40 ms or 200 ms). Off until StartSendRecord(), which clears it; while off, send() pays one
// atomic load for it. Keeps the first SEND_RECORD_MAX sends (more are counted in `dropped`); a
// fixed array, so that recording allocates nothing and heap counts stay as they are.
struct SendRecordEntry {
    SOCKET socket;
    int sent;     // the count the host took, or SOCKET_ERROR
    int flags;    // the platform's flags as given (0 or MSG_MORE_DATA)
    bool noDelay; // TCP_NODELAY was on for the socket at the time of the send
};
inline constexpr int SEND_RECORD_MAX = 4096;
struct SendRecordSummary {
    int count = 0;   // entries kept
    int dropped = 0; // sends beyond SEND_RECORD_MAX
};
void StartSendRecord();
// Stops recording; the entries stay readable until the next start.
void StopSendRecord();
SendRecordSummary SendRecordCounts();
// Entry `index` (0 first, below SendRecordCounts().count).
SendRecordEntry SendRecordAt(int index);

// A blocking TCP socket, or INVALID_SOCKET (WSANOTINITIALISED, WSAEAFNOSUPPORT for a family
// other than AF_INET and AF_INET6, WSAEPROTONOSUPPORT for another type or protocol, WSAEMFILE,
// WSAENOBUFS).
SOCKET socket(int family, int type, int protocol);
// The address of a dotted text ("a.b.c.d", also the short and octal/hex forms, text after a blank
// ignored) in network byte order; INADDR_NONE for a null pointer or any other text.
uint32_t inet_addr(const char* text);
// Resolves with the host's resolver, IPv4 only. The record lives until the next call on the
// thread. Null when the name has no IPv4 address: WSAHOST_NOT_FOUND, WSATRY_AGAIN,
// WSANO_RECOVERY, WSAEFAULT (null name). At most 16 addresses are listed.
hostent* gethostbyname(const char* name);
// The dotted text, in a buffer of the thread that the next call overwrites.
char* inet_ntoa(in_addr address);
// The address of the text form of `family` (AF_INET: four decimal parts only; AF_INET6: RFC 4291,
// 2.2, without brackets or a zone) into `address` (an in_addr or in6_addr): 1, 0 for a text that
// is not such an address, -1 with WSAEAFNOSUPPORT for another family.
int inet_pton(int family, const char* text, void* address);
// The text form of an address of `family` into `text` (INET6_ADDRESS_TEXT_SIZE bytes hold any):
// `text`, or null (WSAEAFNOSUPPORT, WSAEINVAL when it does not fit).
inline constexpr size_t INET6_ADDRESS_TEXT_SIZE =
    46; // RFC 4291 text with an IPv4 tail, and the zero
const char* inet_ntop(int family, const void* address, char* text, size_t size);

// The addresses that a host name resolves to, IPv6 and IPv4, in the order of the host's resolver
// (RFC 6724), each with port 0; at most HOST_ADDRESS_MAX, more than a mail server's name ever has
// (the rest are not listed).
inline constexpr int HOST_ADDRESS_MAX = 64;
struct HOST_ADDRESSES {
    int count;
    SOCKADDR_INET address[HOST_ADDRESS_MAX];
};
// Resolves `name` with the host's resolver, waiting at most `boundMs` milliseconds for it (a
// resolver that never answers is left behind, not waited for). 0 and at least one address, or an
// error code: WSAHOST_NOT_FOUND, WSANO_DATA (no address of either family), WSATRY_AGAIN,
// WSANO_RECOVERY, WSAETIMEDOUT (no answer within the bound, or at once while 4 lookups left
// behind are still running), WSAEFAULT (a null argument), WSAENOBUFS (no thread for the lookup).
// The lookup runs on a thread of its own and may allocate.
int GetHostAddresses(const char* name, DWORD boundMs, HOST_ADDRESSES* out);
// For tests, since the host's resolver cannot be steered from a test: `name` resolves to the
// address texts `addresses` (in order), or, with `hang`, never answers. Another call replaces
// the override; a null name removes it (and lets a hanging lookup end).
void SetHostAddressesOverride(const char* name, std::span<const char* const> addresses, bool hang);
uint16_t htons(uint16_t value);
// SOL_SOCKET with SO_SNDTIMEO or SO_RCVTIMEO and a DWORD of milliseconds (0 = no bound), or
// IPPROTO_TCP with TCP_NO_DELAY and a DWORD (0 off, any other value on); 0 or SOCKET_ERROR
// (WSAENOPROTOOPT for any other option, WSAEFAULT for a short value, WSAENOTSOCK).
int setsockopt(SOCKET s, int level, int option, const char* value, int length);
// Blocks until connected, refused or the socket's SO_SNDTIMEO has passed. 0 or SOCKET_ERROR:
// WSAECONNREFUSED, WSAETIMEDOUT, WSAENETUNREACH, WSAEHOSTUNREACH, WSAEISCONN, WSAEAFNOSUPPORT,
// WSAEFAULT (short address), WSAENOTSOCK.
int connect(SOCKET s, const sockaddr_in* address, int length);
// The same for an address of either family; the socket's family must match (WSAEAFNOSUPPORT).
int connect(SOCKET s, const SOCKADDR_INET* address, int length);
// Connects that run side by side (RFC 8305, 5): ConnectStart begins a connect of `s` to
// `address` and returns at once: 0 when it connected at once, SOCKET_ERROR with WSAEWOULDBLOCK
// while it is under way, or SOCKET_ERROR with a code of connect() when it failed at once.
int ConnectStart(SOCKET s, const SOCKADDR_INET* address, int length);
// Waits at most `waitMs` for one of the connects under way on `sockets` (at most
// HOST_ADDRESS_MAX) to end: the index of one that ended, with 0 in `*error` when it connected or
// its code (WSAECONNREFUSED, WSAENETUNREACH, ...) when it failed; the socket then blocks again,
// as socket() made it. SOCKET_ERROR with WSAETIMEDOUT in `*error` when none ended in time, or
// with the code of the call's own failure (WSAEINVAL, WSAENOTSOCK) there.
int ConnectWait(std::span<const SOCKET> sockets, DWORD waitMs, int* error);
// One host send of up to `length` bytes (it may take fewer). `flags` is 0 or MSG_MORE_DATA
// (otherwise WSAEOPNOTSUPP). The count sent, or SOCKET_ERROR: WSAECONNRESET (the peer has gone),
// WSAETIMEDOUT (SO_SNDTIMEO passed with nothing sent), WSAENOTCONN, WSAENOTSOCK, WSAEINVAL.
int send(SOCKET s, const char* data, int length, int flags);
// One host receive of up to `length` bytes; `flags` must be 0. The count received, 0 when the peer
// has closed the connection, or SOCKET_ERROR: WSAECONNRESET, WSAETIMEDOUT (SO_RCVTIMEO passed),
// WSAENOTCONN, WSAENOTSOCK, WSAEINVAL.
int recv(SOCKET s, char* buffer, int length, int flags);
// 0, or SOCKET_ERROR with WSAENOTSOCK when `s` is not an open socket (nothing else is closed).
int closesocket(SOCKET s);
int WSAGetLastError();

// For tests and fuzzing: a connected socket inside the process, with no host network and nothing
// that ever waits. Each recv takes what is left of one piece of `incoming`, at most as much as
// fits the buffer (the rest of the piece comes with the next recv), so a test decides exactly how
// the peer's bytes arrive; once every piece is taken, recv returns 0 (the peer has closed). send
// takes every byte and drops it; setsockopt takes the bounds and ignores them; connect fails with
// WSAEISCONN. The pieces are not copied and must outlive the socket; closesocket ends it.
// INVALID_SOCKET with WSAEMFILE when MEMORY_SOCKETS_MAX are open already.
inline constexpr int MEMORY_SOCKETS_MAX = 8;
SOCKET OpenMemorySocket(std::span<const std::string_view> incoming);

} // namespace platform
