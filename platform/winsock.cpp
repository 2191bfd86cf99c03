// Stand-in of the platform's socket library on the host's POSIX sockets.
#include "platform/winsock.h"

namespace platform {

int WSAStartup(WORD, WSADATA*) { return WSASYSNOTREADY; }
int WSACleanup() { return SOCKET_ERROR; }
void SetWsaStartupBehaviour(WORD, int) {}
int WsaStartupCount() { return 0; }
int WsaCleanupCount() { return 0; }
SOCKET socket(int, int, int) { return INVALID_SOCKET; }
uint32_t inet_addr(const char*) { return INADDR_NONE; }
hostent* gethostbyname(const char*) { return nullptr; }
char* inet_ntoa(in_addr) {
    static thread_local char empty[1] = {0};
    return empty;
}
uint16_t htons(uint16_t value) { return static_cast<uint16_t>((value >> 8) | (value << 8)); }
int setsockopt(SOCKET, int, int, const char*, int) { return SOCKET_ERROR; }
int connect(SOCKET, const sockaddr_in*, int) { return SOCKET_ERROR; }
int send(SOCKET, const char*, int, int) { return SOCKET_ERROR; }
int recv(SOCKET, char*, int, int) { return SOCKET_ERROR; }
int closesocket(SOCKET) { return SOCKET_ERROR; }
int WSAGetLastError() { return WSASYSNOTREADY; }

} // namespace platform
