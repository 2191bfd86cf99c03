// Stand-in of the platform's socket library (IPv4 TCP only), on the host's POSIX sockets.
//
// Error codes follow the platform's numbering and are read with WSAGetLastError. No call raises a
// signal: a send to a peer that has gone fails with WSAECONNRESET.
#pragma once

#include "platform/types.h"

namespace platform {

using SOCKET = intptr_t;
inline constexpr SOCKET INVALID_SOCKET = -1;
inline constexpr int SOCKET_ERROR = -1;

inline constexpr int AF_INET = 2;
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

inline constexpr int WSAEINTR = 10004;
inline constexpr int WSAEBADF = 10009;
inline constexpr int WSAEACCES = 10013;
inline constexpr int WSAEFAULT = 10014;
inline constexpr int WSAEINVAL = 10022;
inline constexpr int WSAEMFILE = 10024;
inline constexpr int WSAEWOULDBLOCK = 10035;
inline constexpr int WSAENOTSOCK = 10038;
inline constexpr int WSAEMSGSIZE = 10040;
inline constexpr int WSAEAFNOSUPPORT = 10047;
inline constexpr int WSAEADDRINUSE = 10048;
inline constexpr int WSAEADDRNOTAVAIL = 10049;
inline constexpr int WSAENETDOWN = 10050;
inline constexpr int WSAENETUNREACH = 10051;
inline constexpr int WSAECONNABORTED = 10053;
inline constexpr int WSAECONNRESET = 10054;
inline constexpr int WSAENOBUFS = 10055;
inline constexpr int WSAENOTCONN = 10057;
inline constexpr int WSAESHUTDOWN = 10058;
inline constexpr int WSAETIMEDOUT = 10060;
inline constexpr int WSAECONNREFUSED = 10061;
inline constexpr int WSAEHOSTUNREACH = 10065;
inline constexpr int WSASYSNOTREADY = 10091;
inline constexpr int WSAVERNOTSUPPORTED = 10092;
inline constexpr int WSANOTINITIALISED = 10093;
inline constexpr int WSAHOST_NOT_FOUND = 11001;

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

struct hostent {
    char* h_name;
    char** h_aliases;
    int16_t h_addrtype;
    int16_t h_length;
    char** h_addr_list; // null-terminated list of 4-byte addresses in network byte order
};

// 0 and the granted version in data->wVersion, or an error code. Grants 2.2 unless a test has
// said otherwise with SetWsaStartupBehaviour.
int WSAStartup(WORD requested, WSADATA* data);
int WSACleanup();

// For tests: the version that WSAStartup grants, or, when `error` is not 0, the error code that it
// returns instead. The count of WSAStartup and WSACleanup calls so far, for tests.
void SetWsaStartupBehaviour(WORD granted, int error);
int WsaStartupCount();
int WsaCleanupCount();

SOCKET socket(int family, int type, int protocol);
uint32_t inet_addr(const char* text);
// Resolves with the host's resolver, IPv4 only. The record lives until the next call on the
// thread. Null when the name has no IPv4 address.
hostent* gethostbyname(const char* name);
// The dotted text, in a buffer of the thread that the next call overwrites.
char* inet_ntoa(in_addr address);
uint16_t htons(uint16_t value);
int setsockopt(SOCKET s, int level, int option, const char* value, int length);
int connect(SOCKET s, const sockaddr_in* address, int length);
int send(SOCKET s, const char* data, int length, int flags);
int recv(SOCKET s, char* buffer, int length, int flags);
int closesocket(SOCKET s);
int WSAGetLastError();

} // namespace platform
